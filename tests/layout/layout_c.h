/* What the C translation unit reports of the exported records, and its walk of a web site list. */
#ifndef HOST_STATE_LAYOUT_C_H
#define HOST_STATE_LAYOUT_C_H

#include <stddef.h>

#include "host_state_exports.h"

#ifdef __cplusplus
extern "C" {
#endif

struct c_layout {
    size_t list_head_size, next_offset, prev_offset;
    size_t web_site_size, domain_offset, domain_size, dir_list_offset, site_link_offset;
    size_t web_dir_size, physical_path_offset, physical_path_size, dir_link_offset;
};

void c_record_layout(struct c_layout *out);
/* The domains walking next, each followed by ';', into text; the count of directories into *dirs.
 * Returns the count of sites. */
int c_walk_web_sites(const list_head *head, char *text, size_t size, int *dirs);

#ifdef __cplusplus
}
#endif

#endif
