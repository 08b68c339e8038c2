/* Process MD5 enrichment: fills the "process_md5" member of each entry of an asset document with the
 * digest of the file named by its "process_path", as the process capture plug-in computes it. */
#ifndef HS_MD5_ENRICH_H
#define HS_MD5_ENRICH_H

#include <cjson/cJSON.h>

/* Walks "list" (or the document itself when it has none) in order, changing entries in place. */
void fill_process_md5(cJSON *doc);

/* One entry: 0 digest filled in; 1 no digest to be had for the file; -1 nothing to fill, no usable path,
 * or the new item was not made. */
int fill_obj_md5(cJSON *obj);

#endif
