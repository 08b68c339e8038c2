// The host header and the sequence number file: the header's set-up at start-up, its 1-minute refresh of
// the two IP texts, the snapshot other plug-ins and the envelope take, the time zone offset, and the save
// and load of the number that every snapshot hands out. Also the account tables' rehash, the web site list
// other plug-ins fetch, and the process type query.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "host_state.h"
#include "json_ptr.h"
#include "os.h"
#include "time_forms.h"
#include "wyripc.h"

static_assert(sizeof(void *) == 8, "log_qor_header is laid out for 64-bit pointers");
static_assert(sizeof(log_qor_header) == 80, "log_qor_header is 80 bytes");
static_assert(offsetof(log_qor_header, seq_id) == 0, "seq_id at byte 0");
static_assert(offsetof(log_qor_header, time_str) == 8, "time_str at byte 8");
static_assert(sizeof(log_qor_header::time_str) == TIME_TEXT_SIZE, "time_str holds one time text");
static_assert(offsetof(log_qor_header, host_uuid) == 40, "host_uuid at byte 40");
static_assert(offsetof(log_qor_header, host_ip) == 48, "host_ip at byte 48");
static_assert(offsetof(log_qor_header, ip_list) == 56, "ip_list at byte 56");
static_assert(offsetof(log_qor_header, tz_seconds) == 64, "tz_seconds at byte 64");
static_assert(offsetof(log_qor_header, time_ms) == 72, "time_ms at byte 72");
static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "strtoull converts all 64 bits");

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
// The refresh counters: read and written by update_qor_header only, which runs on the worker thread.
int32_t host_ip_refresh_count = 0;
int32_t ip_list_refresh_count = 0;

// The sequence file's save state, all guarded by seq_save_mutex, which every save holds from its first
// check to its last write so that saves from the worker and from IPC threads never interleave.
// seq_loaded: set once the start-up load has run; saves before it are held back, since the number in
// memory is not the stored one yet. seq_floor: the number in force after the load, then the highest one
// stored by a completed save; a lower (stale) number is never written, so the file never goes backwards.
std::mutex seq_save_mutex;
bool seq_loaded = false;
uint64_t seq_floor = 0;

const char kSeqPath[] = "@/../var/data/seq_temp.log";
constexpr size_t kPathSize = 260;
constexpr size_t kSeqTextSize = 32;
constexpr int32_t kRefreshPeriod = 60;
constexpr int32_t kAssetTimeLimit = 600;
constexpr int32_t kAssetFive = 5;
constexpr int64_t kRehashMinSeconds = 10;
constexpr int32_t kDumpTimeLimit = 600;

// The allocator of the web site list's records; _clean_weblist releases them with free.
record_alloc_fn web_record_alloc = malloc;

using nox::json_ptr;

// Copies at most size - 1 characters of src and terminates; src need not be terminated within them.
void bounded_copy(char *dst, size_t size, const char *src) {
    size_t n = 0;
    if (src != nullptr)
        while (n + 1 < size && src[n] != '\0') n++;
    if (n > 0) memcpy(dst, src, n);
    dst[n] = '\0';
}

// Holds the header's lock when there is one. Without a lock (its creation failed) the texts are copied
// unguarded: the fields stay terminated, so the worst a reader meets is a mixed text.
class header_lock {
  public:
    explicit header_lock(th_mutex_t m) : m_(m != nullptr && th_mutex_lock(m) == 0 ? m : nullptr) {}
    ~header_lock() {
        if (m_ != nullptr) th_mutex_unlock(m_);
    }
    header_lock(const header_lock &) = delete;
    header_lock &operator=(const header_lock &) = delete;

  private:
    th_mutex_t m_;
};

// Refreshes one IP text of the header without tearing it for our own readers: the fetch writes a buffer of
// its own that starts as a copy of the field (so a fetch that leaves it alone keeps the old text), and the
// finished text is copied into the field under the header's lock, only when it differs. The field's last
// byte is never written, so lock-free readers of snapshot pointers always find a terminator.
template <size_t N>
int refresh_field(host_state_ctx *ctx, char (&field)[N], int (*fetch)(char *)) {
    char fresh[N];
    bounded_copy(fresh, N, field);  // only the worker writes the field, so it reads it without the lock
    const int ret = fetch(fresh);
    fresh[N - 1] = '\0';
    header_lock lock(ctx->qor_header_mutex);
    if (strncmp(fresh, field, N) != 0) bounded_copy(field, N, fresh);
    return ret;
}

int fetch_header_text(asset_type type, const char *member, char *buf, size_t size, bool fill_on_failure,
                      const char *failed_line, const char *got_line) {
    count_up(run_status[type].run_times);
    cJSON *raw = nullptr;
    const int r = get_assetinfo(type, &raw, nullptr, kAssetTimeLimit, kAssetFive, feed_keepalive);
    const json_ptr doc(raw);
    if (r != 0) {
        count_up(run_status[type].exec_failed);
        WYR_LOG(LOG_ERR, "%s", failed_line);
        if (fill_on_failure) str_snprintf(buf, size, "%s", "0.0.0.0");
        return r;
    }
    const int ret = get_str_from_json_dict(doc.get(), member, buf, size);
    WYR_LOG(LOG_DEBUG, got_line, buf, ret);
    return ret;
}

}  // namespace

// ---- host header ---------------------------------------------------------------------------------------

int get_str_from_json_dict(const cJSON *doc, const char *name, char *buf, size_t size) {
    const cJSON *item = cJSON_GetObjectItem(doc, name);
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        str_snprintf(buf, size, "%s", item->valuestring);
        return 0;
    }
    char *printed = cJSON_PrintUnformatted(doc);
    WYR_LOG(LOG_DEBUG, "[%s] %s value is empty, json_dict: %s", "get_str_from_json_dict", name,
            printed != nullptr ? printed : "");
    free(printed);
    return 0;
}

int get_host_ip(char *buf) {
    return fetch_header_text(E_HOST_IP, "host_ip", buf, sizeof g_host_state_ctx.host_ip, true,
                             "get_assetinfo HOST_IP failed!", "get host_ip[%s], ret[%d]");
}

int get_ip_list(char *buf) {
    // A failed fetch leaves the list as it was.
    return fetch_header_text(E_IP_LIST, "ip_list", buf, sizeof g_host_state_ctx.ip_list, false,
                             "get_assetinfo IP_LIST failed!", "get ip_list[%s], ret[%d]");
}

// The offset of standard time from UTC: the UTC fields of now, read back as local standard time, lie the
// standard offset away from now itself, whatever daylight saving is in force.
int get_tz_seconds(int64_t *out) {
    const int64_t now = os_time_seconds();
    if (now == -1) {
        WYR_LOG(LOG_ERR, "time function exec failed!");
        return -1;
    }
    struct tm utc {};
    if (os_gmtime(now, &utc) != 0) {
        WYR_LOG(LOG_ERR, "gmtime_s function exec failed!");
        return -1;
    }
    struct tm local {};
    if (os_localtime(now, &local) != 0) {
        WYR_LOG(LOG_ERR, "localtime_s function exec failed!");
        return -1;
    }
    utc.tm_isdst = 0;
    const int64_t utc_as_standard = os_mktime(&utc);
    if (utc_as_standard < 0) {
        WYR_LOG(LOG_ERR, "mktime function exec failed!");
        return -1;
    }
    const int64_t local_secs = os_mktime(&local);
    if (local_secs < 0) {
        WYR_LOG(LOG_ERR, "mktime function exec failed!");
        return -1;
    }
    const double diff = static_cast<double>(local_secs) - static_cast<double>(utc_as_standard);
    *out = static_cast<int64_t>(diff);
    WYR_LOG(LOG_DEBUG, "tz_secondes: %I64d\n", *out);
    return 0;
}

int initialize_info(host_state_ctx *ctx) {
    th_mutex_t mutex = nullptr;
    const int r = th_mutex_init(&mutex);
    if (r != 0) {
        ctx->qor_header_mutex = nullptr;
        WYR_LOG(LOG_ERR, "init qor_header_mutex failed.\n");
        return r;
    }
    ctx->qor_header_mutex = mutex;
    load_seq_at_startup(ctx);
    str_snprintf(ctx->host_uuid, sizeof ctx->host_uuid - 1, "%u", static_cast<unsigned>(wyr_get_hostid()));
    HS_STEP("get_host_ip", refresh_field(ctx, ctx->host_ip, get_host_ip), ACTION_NONE);
    HS_STEP("get_ip_list", refresh_field(ctx, ctx->ip_list, get_ip_list), ACTION_NONE);
    HS_STEP("get_tz_seconds", get_tz_seconds(&ctx->tz_seconds), ACTION_NONE);
    return 0;
}

int update_qor_header(host_state_ctx *ctx) {
    if (ctx->host_ip[0] == '\0' || host_ip_refresh_count % kRefreshPeriod == 0) {
        HS_STEP("get_host_ip", refresh_field(ctx, ctx->host_ip, get_host_ip), ACTION_NONE);
        WYR_LOG(LOG_INFO, "get_host_ip: %s", ctx->host_ip);
        host_ip_refresh_count = 1;
    } else {
        host_ip_refresh_count++;
    }
    if (ctx->ip_list[0] == '\0' || ip_list_refresh_count % kRefreshPeriod == 0) {
        HS_STEP("get_ip_list", refresh_field(ctx, ctx->ip_list, get_ip_list), ACTION_NONE);
        WYR_LOG(LOG_INFO, "get_ip_list: %s", ctx->ip_list);
        ip_list_refresh_count = 1;
    } else {
        ip_list_refresh_count++;
    }
    return 0;
}

extern "C" int32_t get_log_qor_header_util(log_qor_header *out) noexcept {
    if (out == nullptr) return -103;
    host_state_ctx *ctx = &g_host_state_ctx;
    if (ctx->init_done.load(std::memory_order_acquire) != 1) return -102;
    if (get_cur_timestamp(out->time_str, &out->time_ms) != 0) return -1;
    // One atomic read-and-advance: concurrent snapshots get distinct numbers with no gaps.
    out->seq_id = atomic_add_and_fetch_ptr(&ctx->seq_id, 1) - 1;
    out->host_uuid = ctx->host_uuid;
    out->host_ip = ctx->host_ip;
    out->ip_list = ctx->ip_list;
    out->tz_seconds = ctx->tz_seconds;  // written before init_done was published
    return 0;
}

void copy_header_texts(host_state_ctx *ctx, const log_qor_header &snap, header_texts *out) {
    header_lock lock(ctx->qor_header_mutex);
    bounded_copy(out->host_uuid, sizeof out->host_uuid, snap.host_uuid);
    bounded_copy(out->host_ip, sizeof out->host_ip, snap.host_ip);
    bounded_copy(out->ip_list, sizeof out->ip_list, snap.ip_list);
}

void print_qor_header() {
    log_qor_header snap{};
    const int r = get_log_qor_header_util(&snap);
    if (r != 0) {
        WYR_LOG(LOG_ERR, "log_qor_header get failed , ret = %d", r);
        return;
    }
    // Large for a stack frame only by the list's 4 KB.
    header_texts texts;
    copy_header_texts(&g_host_state_ctx, snap, &texts);
    WYR_LOG(LOG_INFO, "seq_id\t-> %I64u", snap.seq_id);
    WYR_LOG(LOG_INFO, "host_uuid\t-> %s", texts.host_uuid);
    WYR_LOG(LOG_INFO, "host_ip\t-> %s", texts.host_ip);
    WYR_LOG(LOG_INFO, "ip_list\t-> %s", texts.ip_list);
}

// ---- sequence number file ------------------------------------------------------------------------------

int backup_seq_into_file(uint64_t seq) {
    WYR_LOG(LOG_DEBUG, "=backup_seq_into_file\n");
    WYR_LOG(LOG_DEBUG, "seq %I64u\n", seq);
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) {
        WYR_LOG(LOG_INFO, "backup_seq_into_file held back: the stored sequence number is not loaded yet\n");
        return -1;
    }
    if (seq < seq_floor) {
        // A save that read the number before a later save stored a higher one: the file already holds
        // more than this, and must not go back.
        WYR_LOG(LOG_DEBUG, "seq %I64u is below the stored %I64u, file kept\n", seq, seq_floor);
        return 0;
    }
    char path[kPathSize];
    memset(path, 0, sizeof path);
    dirutils_path_transform(kSeqPath, path, sizeof path);
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    str_snprintf(text, sizeof text, "%I64u", seq);
    // The new content goes beside the file and replaces it in one step, so a crash or a failed write
    // leaves the old number, never a damaged or empty file.
    const int r = os_file_replace(path, text, strlen(text));
    if (r == -1) {
        WYR_LOG(LOG_ERR, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r != 0) {
        WYR_LOG(LOG_ERR, "fwrite file[%s] failed.\n", path);
        return -1;
    }
    seq_floor = seq;
    return 0;
}

int read_seq_from_file(uint64_t *seq_out) {
    if (seq_out == nullptr) return -1;
    char path[kPathSize];
    memset(path, 0, sizeof path);
    dirutils_path_transform(kSeqPath, path, sizeof path);
    WYR_LOG(LOG_DEBUG, "=read_seq_from_file\n");
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    size_t got = 0;
    // At most 31 bytes, so the text read is always terminated.
    const int r = os_file_read(path, text, sizeof text - 1, &got);
    if (r == -1) {
        WYR_LOG(LOG_DEBUG, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r != 0 || got == 0) {
        WYR_LOG(LOG_ERR, "read file[%s] failed,ret[%d].\n", path, static_cast<int>(got));
        return -1;
    }
    text[sizeof text - 1] = '\0';
    // Base from the text (0x hexadecimal, leading 0 octal), a sign, trailing text ignored, too many digits
    // giving the all-ones value: whatever an earlier writer left is read as strtoull reads it.
    char *end = nullptr;
    const unsigned long long value = strtoull(text, &end, 0);
    if (value == 0 || value == ULLONG_MAX) {
        WYR_LOG(LOG_ERR, "read err[%s],strtoull failed\n", text);
        return -1;
    }
    *seq_out = static_cast<uint64_t>(value);
    return 0;
}

void load_seq_at_startup(host_state_ctx *ctx) {
    uint64_t seq = 0;
    if (read_seq_from_file(&seq) != 0) {
        char path[kPathSize];
        memset(path, 0, sizeof path);
        dirutils_path_transform(kSeqPath, path, sizeof path);
        if (os_file_exists(path) && os_file_remove(path) != 0) WYR_LOG(LOG_ERR, "remove seq file failed.\n");
        WYR_LOG(LOG_INFO, "read_seq_from_file failed, set seq_id = 1");
        seq = 1;
    }
    seq_id_store(ctx, seq);
    {
        std::lock_guard<std::mutex> lock(seq_save_mutex);
        seq_floor = seq;
        seq_loaded = true;
    }
    WYR_LOG(LOG_INFO, "read_seq_from_file suc [%I64u]\n", seq);
}

// ---- account tables: rehash ---------------------------------------------------------------------------

int update_and_fill_table(int32_t kind, hash_node *node) {
    if (kind != HASH_KIND_USER && kind != HASH_KIND_USERGRP) return -1;
    xhash_t *table = node != nullptr ? hash_node_table(node) : nullptr;
    if (table == nullptr) {
        WYR_LOG(LOG_ERR,
                kind == HASH_KIND_USER ? "user_hash node is null.\n" : "usergrp_hash node is null.\n");
        return -1;
    }
    const int64_t now = os_time_seconds();
    if (now == -1) {
        WYR_LOG(LOG_ERR, "get time_interval failed.\n");
        return -1;
    }
    // Only the worker rehashes, so last_rehash is never written while it is read here. The difference is
    // taken without overflow: a clock far behind the stamp is simply too soon.
    const int64_t last = node->last_rehash;
    if (now < last || (last >= 0 && now - last < kRehashMinSeconds) ||
        (last < 0 && now < last + kRehashMinSeconds)) {
        WYR_LOG(LOG_ERR, "rehash too often.\n");
        return -1;
    }
    // A lock that was never made answers non-zero here, so the table is never emptied unguarded.
    const th_rwlock_t lock = hash_node_lock(node);
    int r = th_rwlock_wrlock(lock);
    HS_STEP("th_rwlock_wrlock", r, ACTION_RETURN);
    if (r != 0) return r;
    if (kind == HASH_KIND_USER) {
        update_and_fill_usr_table(table);
    } else {
        update_and_fill_usrgrp_table(table);
    }
    node->last_rehash = now;
    r = th_rwlock_wrunlock(lock);
    HS_STEP("th_rwlock_wrunlock", r, ACTION_RETURN);
    if (r != 0) return r;
    HS_STEP("update_and_fill_table", 0, ACTION_RETURN);
    return 0;
}

// ---- web site list ----------------------------------------------------------------------------------------

namespace {

void list_init(list_head *head) {
    head->next = head;
    head->prev = head;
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
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

}  // namespace

void set_web_record_alloc_for_tests(record_alloc_fn fn) {
    web_record_alloc = fn != nullptr ? fn : malloc;
}

// The array's items are taken in index order as cJSON_GetArrayItem would give them, in one pass over the
// child chain rather than a walk from the start for every index.
int deal_webdir_from_assetinfo(const cJSON *site, list_head *dir_list) {
    const cJSON *paths = cJSON_GetObjectItem(site, "virtual_path_list");
    if (paths == nullptr) {
        WYR_LOG(LOG_ERR, "web dir arr get failed!");
        return -1;
    }
    const int n = cJSON_GetArraySize(paths);
    const cJSON *item = paths->child;
    for (int i = 0; i < n; i++, item = item->next) {
        if (item == nullptr) {
            WYR_LOG(LOG_ERR, "web dir info get failed!");
            return -1;
        }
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
        str_snprintf(dir->physical_path, sizeof dir->physical_path, "%s", path);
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
    const int n = cJSON_GetArraySize(sites);
    const cJSON *item = sites->child;
    for (int i = 0; i < n; i++, item = item->next) {
        if (item == nullptr) {
            WYR_LOG(LOG_ERR, "[deal_weblist_from_assetinfo] get web site item failed!");
            return -1;
        }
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
        str_snprintf(site->domain, sizeof site->domain, "%s", domain);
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

// ---- process type ----------------------------------------------------------------------------------------

extern "C" int32_t _get_proc_type(int32_t pid, char *type_out, uint32_t size) noexcept {
    (void)pid;
    (void)type_out;
    (void)size;
    WYR_LOG(LOG_INFO, "windows not support _get_proc_type interface");
    return -1;
}

void host_state_impl_reset_for_tests() {
    web_record_alloc = malloc;
    host_ip_refresh_count = 0;
    ip_list_refresh_count = 0;
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    seq_loaded = false;
    seq_floor = 0;
}
