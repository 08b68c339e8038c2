// The host header: set-up, refresh of the IP texts without tearing them, the snapshot with its sequence
// number, copies of the texts under the header's lock, and the time zone offset.

#include "host_header.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "json_ptr.h"
#include "os.h"
#include "seq_file.h"
#include "test_hooks.h"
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

namespace {

// ---- module state -----------------------------------------------------------------------------------------
// The refresh counters: read and written by update_qor_header only, which runs on the worker thread.
int32_t host_ip_refresh_count = 0;
int32_t ip_list_refresh_count = 0;

constexpr int32_t kRefreshPeriod = 60;
constexpr int32_t kAssetTimeLimit = 600;
constexpr int32_t kAssetFive = 5;

using nox::json_ptr;

// Copies at most size - 1 characters of src and terminates; src need not be terminated within them.
void bounded_copy(char *dst, size_t size, const char *src) {
    size_t n = 0;
    if (src != nullptr)
        while (n + 1 < size && src[n] != '\0') n++;
    if (n > 0) memcpy(dst, src, n);
    dst[n] = '\0';
}

// The lock of the header's texts, from the plug-in's own OS layer. It is made beside qor_header_mutex at
// start-up (the worker writes it once; refreshes and readers load it), and stays null when the header's
// lock could not be made.
std::atomic<os_mutex *> header_text_lock{nullptr};

// Holds the header texts' lock when there is one. Without a lock the texts are copied unguarded: the fields
// stay terminated, so the worst a reader meets is a mixed text.
class header_lock {
  public:
    header_lock() : m_(header_text_lock.load(std::memory_order_acquire)) {
        if (m_ != nullptr) os_mutex_lock(m_);
    }
    ~header_lock() {
        if (m_ != nullptr) os_mutex_unlock(m_);
    }
    header_lock(const header_lock &) = delete;
    header_lock &operator=(const header_lock &) = delete;

  private:
    os_mutex *m_;
};

// Refreshes one IP text of the header without tearing it for our own readers: the fetch writes a buffer of
// its own that starts as a copy of the field (so a fetch that leaves it alone keeps the old text), and the
// finished text is copied into the field under the header's lock, only when it differs. The field's last
// byte is never written, so lock-free readers of snapshot pointers always find a terminator.
template <size_t N>
int refresh_field(char (&field)[N], int (*fetch)(char *)) {
    char fresh[N];
    bounded_copy(fresh, N, field);  // only the worker writes the field, so it reads it without the lock
    const int ret = fetch(fresh);
    fresh[N - 1] = '\0';
    header_lock lock;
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
    if (wyr_json_is_string(item) && item->valuestring != nullptr) {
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
        // The load needs no lock: without it snapshots would number from 0 and repeat earlier runs.
        load_seq_at_startup(ctx);
        start_seq_store_thread();
        return r;
    }
    ctx->qor_header_mutex = mutex;
    if (header_text_lock.load(std::memory_order_relaxed) == nullptr)
        header_text_lock.store(os_mutex_create(), std::memory_order_release);
    load_seq_at_startup(ctx);
    start_seq_store_thread();
    str_snprintf(ctx->host_uuid, sizeof ctx->host_uuid - 1, "%u", static_cast<unsigned>(wyr_get_hostid()));
    HS_STEP("get_host_ip", refresh_field(ctx->host_ip, get_host_ip), ACTION_NONE);
    HS_STEP("get_ip_list", refresh_field(ctx->ip_list, get_ip_list), ACTION_NONE);
    HS_STEP("get_tz_seconds", get_tz_seconds(&ctx->tz_seconds), ACTION_NONE);
    return 0;
}

int update_qor_header(host_state_ctx *ctx) {
    if (ctx->host_ip[0] == '\0' || host_ip_refresh_count % kRefreshPeriod == 0) {
        HS_STEP("get_host_ip", refresh_field(ctx->host_ip, get_host_ip), ACTION_NONE);
        WYR_LOG(LOG_INFO, "get_host_ip: %s", ctx->host_ip);
        host_ip_refresh_count = 1;
    } else {
        host_ip_refresh_count++;
    }
    if (ctx->ip_list[0] == '\0' || ip_list_refresh_count % kRefreshPeriod == 0) {
        HS_STEP("get_ip_list", refresh_field(ctx->ip_list, get_ip_list), ACTION_NONE);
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
    // Ask for seq_id's cache line, for writing, while the clock is read: with snapshots on other threads
    // it is usually on another core, and the fetch-and-add below then often finds it here already.
    __builtin_prefetch(&ctx->seq_id, 1);
    if (get_cur_timestamp(out->time_str, &out->time_ms) != 0) return -1;
    // One atomic fetch-and-add and a comparison with the refill point; no store on the caller's thread
    // unless numbers go out faster than the store thread stores marks ahead.
    if (take_seq_id(ctx, &out->seq_id) != 0) return -1;
    out->host_uuid = ctx->host_uuid;
    out->host_ip = ctx->host_ip;
    out->ip_list = ctx->ip_list;
    out->tz_seconds = ctx->tz_seconds;  // written before init_done was published
    return 0;
}

void copy_header_texts(const log_qor_header &snap, header_texts *out) {
    header_lock lock;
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
    copy_header_texts(snap, &texts);
    WYR_LOG(LOG_INFO, "seq_id\t-> %I64u", snap.seq_id);
    WYR_LOG(LOG_INFO, "host_uuid\t-> %s", texts.host_uuid);
    WYR_LOG(LOG_INFO, "host_ip\t-> %s", texts.host_ip);
    WYR_LOG(LOG_INFO, "ip_list\t-> %s", texts.ip_list);
}

void host_header_reset_for_tests() {
    header_text_lock.store(nullptr);
    host_ip_refresh_count = 0;
    ip_list_refresh_count = 0;
}
