/* The exported records of the host state plug-in as a C plug-in includes them: every offset and size is
 * fixed at compile time here, reported to the test, and used to walk a list the plug-in built. */
#include <stddef.h>
#include <string.h>

#include "host_state_exports.h"
#include "layout_c.h"

_Static_assert(sizeof(void *) == 8, "the records are laid out for 64-bit pointers");
_Static_assert(sizeof(list_head) == 16, "list_head is 16 bytes");
_Static_assert(offsetof(list_head, next) == 0, "next at byte 0");
_Static_assert(offsetof(list_head, prev) == 8, "prev at byte 8");
_Static_assert(sizeof(web_site) == 160, "web_site is 160 bytes");
_Static_assert(offsetof(web_site, domain) == 0, "domain at byte 0");
_Static_assert(offsetof(web_site, dir_list) == 128, "dir_list at byte 128");
_Static_assert(offsetof(web_site, site_link) == 144, "site_link at byte 144");
_Static_assert(sizeof(web_dir) == 272, "web_dir is 272 bytes");
_Static_assert(offsetof(web_dir, physical_path) == 0, "physical_path at byte 0");
_Static_assert(offsetof(web_dir, dir_link) == 256, "dir_link at byte 256");

void c_record_layout(struct c_layout *out) {
    out->list_head_size = sizeof(list_head);
    out->next_offset = offsetof(list_head, next);
    out->prev_offset = offsetof(list_head, prev);
    out->web_site_size = sizeof(web_site);
    out->domain_offset = offsetof(web_site, domain);
    out->domain_size = sizeof(((web_site *)0)->domain);
    out->dir_list_offset = offsetof(web_site, dir_list);
    out->site_link_offset = offsetof(web_site, site_link);
    out->web_dir_size = sizeof(web_dir);
    out->physical_path_offset = offsetof(web_dir, physical_path);
    out->physical_path_size = sizeof(((web_dir *)0)->physical_path);
    out->dir_link_offset = offsetof(web_dir, dir_link);
}

/* Walks next from the head, finding each record from its link by the link's offset, as a C caller does. */
int c_walk_web_sites(const list_head *head, char *text, size_t size, int *dirs) {
    const list_head *s;
    int sites = 0;
    size_t used = 0;
    *dirs = 0;
    if (size == 0) return -1;
    text[0] = '\0';
    for (s = head->next; s != head; s = s->next) {
        const web_site *site =
            (const web_site *)(const void *)((const char *)s - offsetof(web_site, site_link));
        const list_head *d;
        size_t n = strlen(site->domain);
        sites++;
        if (used + n + 2 < size) {
            memcpy(text + used, site->domain, n);
            used += n;
            text[used++] = ';';
            text[used] = '\0';
        }
        for (d = site->dir_list.next; d != &site->dir_list; d = d->next) {
            const web_dir *dir =
                (const web_dir *)(const void *)((const char *)d - offsetof(web_dir, dir_link));
            if (dir->physical_path[0] != '\0') (*dirs)++;
        }
    }
    return sites;
}
