// The web site list other plug-ins fetch (_get_web_site_list, _clean_weblist in host_state_exports.h):
// the host's web sites with their physical directories, built from the HOST_WEB_SITE document.
#ifndef HS_WEB_SITE_LIST_H
#define HS_WEB_SITE_LIST_H

#include <cjson/cJSON.h>

#include "host_state_exports.h"

int deal_weblist_from_assetinfo(const cJSON *doc, list_head *web_list);
int deal_webdir_from_assetinfo(const cJSON *site, list_head *dir_list);
void dump_web_site_list();

#endif
