// The host state plug-in: its exported start and stop entries, the worker thread with its start-up
// sequence and main loop, liveness reporting to the agent, the asset type catalogue with its run
// statistics, the upload envelope, and the two status handlers of the IPC channel. The scheduler, the
// account tables and the command handler have units of their own.

#include "host_state.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "collection.h"
#include "ipc_handler.h"
#include "json_ptr.h"
#include "os.h"
#include "plugins/cap_process_utils.h"
#include "time_forms.h"
#include "wyripc.h"

// ---- module state ---------------------------------------------------------------------------------------
// thread_started: written by the start entry on the agent's thread only; it guards against a repeated
// start call, not against concurrent ones (the agent makes none).
static std::atomic<int32_t> thread_started{0};
// keepalive_feed_count: shared by every thread inside a collection. Its read and its update are two
// separate atomic operations on purpose: under concurrent calls a report may come a few calls early or
// late, which liveness does not mind, and the common path stays one load and one store.
static std::atomic<int32_t> keepalive_feed_count{0};
// The asset library's task table, fetched once by the worker after start-up and read only by it.
static asset_task *asset_task_table = nullptr;

host_state_ctx g_host_state_ctx{};

// The per-type counters: advanced by whichever thread runs a collection or a header fetch, read by the
// run-status report; every access is atomic (see run_status_counters).
run_status_counters run_status[ASSET_TYPE_COUNT];

const char *const type_names[] = {
    "HOST_ALL",         "HOST_INFO",     "HOST_STATUS",
    "HOST_PROCESS",     "HOST_USER",     "HOST_PORT_LISTENING",
    "HOST_CRON",        "HOST_SOFTWARE", "HOST_DATABASE",
    "HOST_WEB_SERVICE", "HOST_WEB_SITE", "HOST_WEB_FRAME",
    "HOST_WEB_APP",     "HOST_IP",       "IP_LIST",
    "PROC_TYPE",
};

const char *const display_names[] = {
    "HOST_ALL",      "Host Info",           "Host Status",   "Host Process",
    "Host User",     "Host Port Listening", "Host Cron",     "Host Software",
    "Host Database", "Host Web Service",    "Host Web Site", "Host Web Frame",
    "Host Web App",
};
static_assert(sizeof type_names / sizeof type_names[0] == ASSET_TYPE_COUNT, "one type name per code");
static_assert(sizeof display_names / sizeof display_names[0] == kDisplayNameCount,
              "one display name per code");

static constexpr uint32_t kInitWaitRounds = 5;
static constexpr uint32_t kInitWaitMs = 1000;
static constexpr uint32_t kLoopSleepMs = 2000;
static constexpr uint64_t kLivenessPeriodMs = 30000;
static constexpr int kModuleLimitSeconds = 1800;
static constexpr size_t kPathBufSize = 260;

static_assert(sizeof(asset_task) == 24, "task table entries are 24 bytes");
static_assert(offsetof(asset_task, type) == 0, "asset type at byte 0");
static_assert(offsetof(asset_task, pending) == 8, "pending flag at byte 8");
static_assert(sizeof(ipc_handler_ops) == 32, "the handler record has four 8-byte slots");
static_assert(offsetof(ipc_handler_ops, command) == 24, "the command handler is the fourth slot");

void log_step_result(const char *file, int line, const char *label, int ret, step_action action) {
    if (ret == 0) {
        error_output(LOG_DEBUG, file, line, "%s success. ret: %d", label, 0);
        return;
    }
    static const char *const kFormats[] = {"%s fail, ACTION_RETURN, ret: %d",
                                           "%s fail, ACTION_BREAK, ret: %d", "%s fail, ACTION_NONE, ret: %d"};
    error_output(LOG_ERR, file, line, kFormats[action], label, ret);
}

// ---- liveness ---------------------------------------------------------------------------------------------

int init_keepalive() {
    int ret = load_keepalive_resource();
    if (ret != 0) {
        HS_STEP("load_keepalive_resource", ret, ACTION_RETURN);
        return ret;
    }
    HS_STEP("load_keepalive_resource", 0, ACTION_RETURN);
    ret = reg_module("host_state", kModuleLimitSeconds);
    if (ret != 0) {
        HS_STEP("reg_module", ret, ACTION_RETURN);
        return ret;
    }
    HS_STEP("reg_module", 0, ACTION_RETURN);
    return 0;
}

extern "C" void feed_keepalive(void) noexcept {
    const int32_t count = keepalive_feed_count.load(std::memory_order_relaxed);
    if (count % 100 == 0) {
        update_module_time();
        keepalive_feed_count.store(1, std::memory_order_relaxed);
    } else {
        keepalive_feed_count.store(count + 1, std::memory_order_relaxed);
    }
}

// Reports, then arms the next report; a failed arming ends the chain, and feed_keepalive alone reports.
void start_liveness_timer() {
    update_module_time();
    if (ky_timer_start(kLivenessPeriodMs, update_timer_func, nullptr) == nullptr) {
        WYR_LOG(LOG_CRIT, "reg update timer failed");
    }
}

void update_timer_func(ky_timer_t *timer) {
    (void)timer;
    start_liveness_timer();
}

// ---- start-up sequence ------------------------------------------------------------------------------------

static int step_initialize_log() {
    WYR_LOG(LOG_INFO, "=initialize_log");
    char dir[kPathBufSize];
    memset(dir, 0, sizeof dir);
    // Neither result decides anything: without a usable folder the log stays where it was.
    dirutils_path_transform("@/../var/log/agent/host_state", dir, sizeof dir);
    autolog_init(dir, 5);
    return 0;
}

static int step_initialize_ipc_handler(ipc_handler_ops *ops) {
    ops->status = host_state_status_handler;
    ops->run_status = host_state_obtain_run_status;
    ops->reserved = nullptr;
    ops->command = host_state_cmd_handler;
    const int e = reg_ipc_handler("host_hdl", ops);
    if (e != 0) {
        WYR_LOG(LOG_CRIT, "init_ipc_handle failed, error: %d", e);
        return -1;
    }
    return 0;
}

// Without the tick no periodic task ever runs; the rest of the plug-in works on.
static int step_register_timer(host_state_ctx *ctx) {
    WYR_LOG(LOG_INFO, "=register_timer\n");
    if (ky_timer_start(kLoopTimerMs, loop_timer_func, ctx) == nullptr) {
        WYR_LOG(LOG_ERR, "ky_timer_start failed.\n");
        return -1;
    }
    return 0;
}

// The IPC library keeps the address of this record for as long as the handler is registered, which is the
// life of the process, so it lives with the module rather than on a stack.
static ipc_handler_ops ipc_ops;

void work_thread_startup(host_state_ctx *ctx) {
    HS_STEP("initialize_log", step_initialize_log(), ACTION_BREAK);
    HS_STEP("init_keepalive", init_keepalive(), ACTION_BREAK);
    HS_STEP("initialize_asset_mutex", initialize_asset_mutex(), ACTION_BREAK);
    HS_STEP("initialize_ipc_handler", step_initialize_ipc_handler(&ipc_ops), ACTION_BREAK);
    HS_STEP("initialize_hash_table", initialize_hash_table(ctx), ACTION_BREAK);
    HS_STEP("initialize_info", initialize_info(ctx), ACTION_BREAK);
    HS_STEP("init_process_info", init_process_info(), ACTION_BREAK);

    ctx->init_done.store(1, std::memory_order_release);
    init_coll();

    HS_STEP("register_timer", step_register_timer(ctx), ACTION_BREAK);
    start_liveness_timer();
    WYR_LOG(LOG_INFO, "work_thread_func init suc.\n");
    get_asset_task_list(&asset_task_table);
}

void work_thread_cycle(const asset_task *tasks) {
    ky_ev_loop_nowait(1);
    ky_event_loop_once();
    os_sleep_ms(kLoopSleepMs);
    // No table given: nothing is ever due.
    if (tasks == nullptr) return;
    for (int i = 0; i < ASSET_TASK_COUNT; i++) {
        // The library updates the flags in place while the worker reads them.
        if (__atomic_load_n(&tasks[i].pending, __ATOMIC_RELAXED) == 0) continue;
        get_assetinfo(tasks[i].type, nullptr, nullptr, 600, 5, feed_keepalive);
        os_sleep_ms(kLoopSleepMs);
    }
}

unsigned work_thread_func(void *arg) {
    work_thread_startup(static_cast<host_state_ctx *>(arg));
    for (;;) work_thread_cycle(asset_task_table);
}

// ---- run statistics -------------------------------------------------------------------------------------

void write_run_status_report() {
    for (int code = 0; code < ASSET_TYPE_COUNT; code++) {
        const run_status_counters &c = run_status[code];
        status_output("host_state",
                      "==%s\nrun_times: %u\nexec_failed: %u\nformat_msg_failed: %u\nupload_times: %u\n"
                      "upload_failed_times: %u\n",
                      type_names[code], static_cast<unsigned>(c.run_times.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.exec_failed.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.format_msg_failed.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.upload_times.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.upload_failed_times.load(std::memory_order_relaxed)));
    }
}

// ---- upload envelope --------------------------------------------------------------------------------------

namespace {

struct text_deleter {
    void operator()(char *p) const { free(p); }
};
using nox::json_ptr;
using text_ptr = std::unique_ptr<char, text_deleter>;

// Adds a member made in the holder's allocation context. False, logged, when the item or its name could
// not be allocated; the holder is then left without it.
bool add_member(cJSON *holder, const char *name, cJSON *item) {
    if (item != nullptr && cJSON_AddItemToObject(holder, name, item)) return true;
    cJSON_Delete(item);
    WYR_LOG(LOG_ERR, "[format_info] create item %s failed", name);
    return false;
}

bool add_text(cJSON *holder, const char *name, const char *text) {
    return add_member(holder, name, cJSON_CreateString2(text, cJSON_GetAllocCtx(holder)));
}

// Every real date's millisecond count is far below 2^53, so the double holds it exactly; the conversion is
// from the unsigned value, never through a signed one.
bool add_ms(cJSON *holder, const char *name, uint64_t ms) {
    return add_member(holder, name, cJSON_CreateNumber2(static_cast<double>(ms), cJSON_GetAllocCtx(holder)));
}

}  // namespace

int format_info(int32_t type, cJSON *doc, char **out_text) {
    // The name tables have entries for the uploadable types only; nothing else may index them.
    if (type < kFirstUploadType || type > kLastUploadType || !cJSON_IsObject(doc) || out_text == nullptr) {
        WYR_LOG(LOG_ERR, "[format_info] bad arguments, type: %d", type);
        return 1;
    }
    char record_time[TIME_TEXT_SIZE];
    uint64_t record_ms = 0;
    const int clock = get_cur_timestamp(record_time, &record_ms);
    if (clock != 0) {
        HS_STEP("get_cur_timestamp", clock, ACTION_RETURN);
        return clock;
    }
    HS_STEP("get_cur_timestamp", 0, ACTION_RETURN);

    // The stamps stay in the document whatever happens next. A stamp that cannot be allocated fails the
    // build before it takes a number: an envelope without its stamps is of no use to the server.
    if (!add_text(doc, "record_time", record_time) || !add_ms(doc, "record_timestamp", record_ms) ||
        !add_text(doc, "event_id", type_names[type]) || !add_text(doc, "event_name", display_names[type]))
        return 1;

    log_qor_header snap{};
    const int got = get_log_qor_header_util(&snap);
    if (got != 0) {
        WYR_LOG(LOG_ERR, "get_log_qor_header_util failed!");
        return got;
    }

    const json_ptr all_msg(cJSON_CreateObject());
    if (!all_msg) {
        WYR_LOG(LOG_ERR, "[format_info] cJSON_CreateObject all_msg failed");
        return 1;
    }
    // Room for all 20 digits of any 64-bit number.
    char seq_text[32];
    str_snprintf(seq_text, sizeof seq_text, "%I64u", snap.seq_id);
    // The refresh may be rewriting the IP texts: copy them out under the header's lock, then build.
    header_texts texts;
    copy_header_texts(&g_host_state_ctx, snap, &texts);

    cJSON *m = all_msg.get();
    if (!add_text(m, "send_time", snap.time_str) || !add_ms(m, "send_timestamp", snap.time_ms) ||
        !add_text(m, "host_uuid", texts.host_uuid) || !add_text(m, "host_ip", texts.host_ip) ||
        !add_text(m, "ip_list", texts.ip_list) || !add_text(m, "seq_id", seq_text) ||
        !add_text(m, "app_name", "brim-windows"))
        return 1;

    const text_ptr msg_str(cJSON_PrintUnformatted(doc));
    if (!msg_str) {
        WYR_LOG(LOG_CRIT, "print msg_str error");
        return 1;
    }
    if (!add_text(m, "message", msg_str.get())) return 1;

    char *send_msg = cJSON_PrintUnformatted(m);
    if (send_msg == nullptr) {
        WYR_LOG(LOG_ERR, "[format_info] cJSON_PrintUnformatted send_msg failed");
        return 1;
    }
    *out_text = send_msg;
    return 0;
}

// ---- IPC status handlers ----------------------------------------------------------------------------------

// Called on the IPC library's threads, from registration on (before the header exists): a save asked for
// then is held back by the sequence file itself.
int host_state_status_handler(void *req, uint64_t req_id, uint32_t req_kind) {
    WYR_LOG(LOG_INFO, "host_state_status_handler");
    if (get_wyr_status() == 1) {
        backup_seq_into_file(seq_id_load(&g_host_state_ctx));
        set_wyr_status(2);
    }
    return wyr_ipc_response(req, req_id, req_kind, 0, "recv_succ", 9);
}

// The answer goes out only after the whole report has been written into the request's status output.
int host_state_obtain_run_status(void *req, uint64_t req_id, uint32_t req_kind) {
    WYR_LOG(LOG_INFO, "==host_state_obtain_run_status");
    write_run_status_report();
    return wyr_ipc_response(req, req_id, req_kind, 0, "recv_succ", 9);
}

// ---- exported entries -------------------------------------------------------------------------------------

extern "C" int32_t nox_host_state_init(void) noexcept {
    WYR_LOG(LOG_INFO, "poll to host_state.\n");
    if (thread_started.load() == 1) {
        WYR_LOG(LOG_ERR, "host_state thread already runing.\n");
        return 0;
    }
    thread_started.store(1);

    void *handle = nullptr;
    uint32_t thread_id = 0;
    const int r =
        ky_ev_create_isolated_thread(&handle, nullptr, 0, work_thread_func, &g_host_state_ctx, 0, &thread_id);
    if (r != 0 && handle != nullptr) {
        os_thread_terminate(handle, 1);
        handle = nullptr;
        WYR_LOG(LOG_CRIT, "create cap_process error\n");
        thread_started.store(0);
        os_exit_process(-1);
        return r;  // not reached
    }
    if (handle != nullptr) os_thread_close(handle);

    for (uint32_t i = 0; i < kInitWaitRounds; i++) {
        if (g_host_state_ctx.init_done.load(std::memory_order_acquire) == 1) break;
        WYR_LOG(LOG_INFO, "waiting for host_state initialize finished");
        os_sleep_ms(kInitWaitMs);
    }
    return r;
}

extern "C" int32_t nox_host_state_uninit(void) noexcept {
    WYR_LOG(LOG_ERR, "cfg center plugin not running.");
    return -1;
}

void host_state_reset_for_tests() {
    thread_started.store(0);
    keepalive_feed_count.store(0);
    asset_task_table = nullptr;
    g_host_state_ctx.init_done.store(0);
    g_host_state_ctx.qor_header_mutex = nullptr;
    g_host_state_ctx.seq_id = 0;
    g_host_state_ctx.tz_seconds = 0;
    memset(g_host_state_ctx.host_uuid, 0, sizeof g_host_state_ctx.host_uuid);
    memset(g_host_state_ctx.host_ip, 0, sizeof g_host_state_ctx.host_ip);
    memset(g_host_state_ctx.ip_list, 0, sizeof g_host_state_ctx.ip_list);
    g_host_state_ctx.user_hash_table = hash_node{};
    g_host_state_ctx.usergrp_hash_table = hash_node{};
    ipc_ops = ipc_handler_ops{};
    for (run_status_counters &c : run_status) {
        c.run_times.store(0);
        c.exec_failed.store(0);
        c.format_msg_failed.store(0);
        c.upload_times.store(0);
        c.upload_failed_times.store(0);
    }
    host_state_impl_reset_for_tests();
    scheduler_reset_for_tests();
}
