// The web site list: records allocated zero-filled, linked newest first, released on every failure path.

#include "web_site_list.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "json_ptr.h"
#include "test_hooks.h"
#include "wyrbase.h"

static_assert(sizeof(list_head) == 16, "list_head is 16 bytes");
static_assert(offsetof(list_head, next) == 0, "next at byte 0");
static_assert(offsetof(list_head, prev) == 8, "prev at byte 8");
static_assert(sizeof(web_site) == 160, "web_site is 160 bytes");
static_assert(offsetof(web_site, domain) == 0, "domain at byte 0");
static_assert(sizeof(web_site::domain) == 128, "domain holds 128 bytes");
static_assert(offsetof(web_site, dir_list) == 128, "dir_list at byte 128");
static_assert(offsetof(web_site, site_link) == 144, "site_link at byte 144");
static_assert(sizeof(web_dir) == 272, "web_dir is 272 bytes");
static_assert(offsetof(web_dir, physical_path) == 0, "physical_path at byte 0");
static_assert(sizeof(web_dir::physical_path) == 256, "physical_path holds 256 bytes");
static_assert(offsetof(web_dir, dir_link) == 256, "dir_link at byte 256");

namespace {

// ---- module state -----------------------------------------------------------------------------------------
// The allocator of the web site list's records; _clean_weblist releases them with free.
record_alloc_fn web_record_alloc = malloc;

constexpr int32_t kAssetFive = 5;
constexpr int32_t kDumpTimeLimit = 600;

using nox::json_ptr;

void list_init(list_head *head) {
    head->next = head;
    head->prev = head;
}

// The text as it is, cut to the field's size less one and terminated: the bounded copy a "%s" with that
// limit makes, without formatting it.
template <size_t N>
void copy_text(char (&field)[N], const char *text) {
    const size_t n = strnlen(text, N - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// Right after the head: the newest record comes first.
void list_add_front(list_head *link, list_head *head) {
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
}

web_site *site_of(list_head *link) {
    return reinterpret_cast<web_site *>(reinterpret_cast<char *>(link) - offsetof(web_site, site_link));
}

web_dir *dir_of(list_head *link) {
    return reinterpret_cast<web_dir *>(reinterpret_cast<char *>(link) - offsetof(web_dir, dir_link));
}

// Releases every web_dir of the list; the head is left empty.
void release_dirs(list_head *dir_list) {
    list_head *link = dir_list->next;
    while (link != dir_list) {
        list_head *next = link->next;
        free(dir_of(link));
        link = next;
    }
    list_init(dir_list);
}

// A fresh record, zero-filled, so that no stale heap bytes leave the plug-in behind a text.
template <typename T>
T *alloc_record() {
    void *p = web_record_alloc(sizeof(T));
    if (p != nullptr) memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

const char *text_member(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItem(object, name);
    return wyr_json_is_string(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

}  // namespace

void set_web_record_alloc_for_tests(record_alloc_fn fn) {
    web_record_alloc = fn != nullptr ? fn : malloc;
}

// The array's items are taken in index order as cJSON_GetArrayItem would give them, in one pass over the
// child chain, which also ends the walk (counting the items first would walk the chain once more), so an
// item that cannot be fetched does not occur.
int deal_webdir_from_assetinfo(const cJSON *site, list_head *dir_list) {
    const cJSON *paths = cJSON_GetObjectItem(site, "virtual_path_list");
    if (paths == nullptr) {
        WYR_LOG(LOG_ERR, "web dir arr get failed!");
        return -1;
    }
    for (const cJSON *item = paths->child; item != nullptr; item = item->next) {
        const char *path = text_member(item, "physical_path");
        if (path == nullptr) {
            WYR_LOG(LOG_ERR, "web dir get failed!");
            continue;
        }
        auto *dir = alloc_record<web_dir>();
        if (dir == nullptr) {
            WYR_LOG(LOG_CRIT, "web dir struct malloc failed");
            return -1;
        }
        copy_text(dir->physical_path, path);
        list_add_front(&dir->dir_link, dir_list);
    }
    return 0;
}

// A failure leaves the sites linked so far in place; the caller releases them.
int deal_weblist_from_assetinfo(const cJSON *doc, list_head *web_list) {
    const cJSON *sites = cJSON_GetObjectItem(doc, "list");
    if (sites == nullptr) {
        WYR_LOG(LOG_DEBUG, "[deal_weblist_from_assetinfo] web_asset_info no list");
        return 0;
    }
    // One pass over the chain, as for the directories.
    for (const cJSON *item = sites->child; item != nullptr; item = item->next) {
        auto *site = alloc_record<web_site>();
        if (site == nullptr) {
            WYR_LOG(LOG_CRIT, "malloc web_site struct failed");
            return -1;
        }
        list_init(&site->dir_list);
        const char *domain = text_member(item, "domain");
        if (domain == nullptr) {
            WYR_LOG(LOG_ERR, "domain get failed!");
            free(site);
            return -1;
        }
        copy_text(site->domain, domain);
        if (deal_webdir_from_assetinfo(item, &site->dir_list) != 0) {
            release_dirs(&site->dir_list);
            free(site);
            return -1;
        }
        list_add_front(&site->site_link, web_list);
    }
    return 0;
}

extern "C" int32_t _get_web_site_list(list_head *web_list, int32_t timeout) noexcept {
    WYR_LOG(LOG_INFO, "start coll web site list run");
    if (web_list == nullptr) {
        WYR_LOG(LOG_ERR, "_get_web_site_list params error, web_list is NULL");
        return -1;
    }
    list_init(web_list);
    cJSON *raw = nullptr;
    int ret = get_assetinfo(E_HOST_WEB_SITE, &raw, nullptr, timeout, kAssetFive, feed_keepalive);
    const json_ptr doc(raw);
    // Success without a document is a failure all the same, as for a collection run.
    if (ret == 0 && !doc) ret = -1;
    if (ret != 0) {
        WYR_LOG(LOG_ERR, "get_assetinfo %s failed!", type_names[E_HOST_WEB_SITE]);
    } else {
        ret = deal_weblist_from_assetinfo(doc.get(), web_list);
    }
    if (ret != 0) _clean_weblist(web_list);
    return ret;
}

extern "C" int32_t _clean_weblist(list_head *web_list) noexcept {
    if (web_list == nullptr) return 0;
    // A head that was never filled (both pointers null) holds nothing.
    list_head *link = web_list->next;
    while (link != nullptr && link != web_list) {
        list_head *next = link->next;
        web_site *site = site_of(link);
        release_dirs(&site->dir_list);
        free(site);
        link = next;
    }
    list_init(web_list);
    return 0;
}

void dump_web_site_list() {
    list_head head;
    // On failure the list is empty and nothing is printed.
    _get_web_site_list(&head, kDumpTimeLimit);
    for (list_head *s = head.next; s != &head; s = s->next) {
        web_site *site = site_of(s);
        WYR_LOG(LOG_INFO, "** %s", site->domain);
        for (list_head *d = site->dir_list.next; d != &site->dir_list; d = d->next)
            WYR_LOG(LOG_INFO, "**** %s", dir_of(d)->physical_path);
        WYR_LOG(LOG_INFO, "\n*****************\n\n");
    }
    _clean_weblist(&head);
}

void web_site_list_reset_for_tests() {
    web_record_alloc = malloc;
}
