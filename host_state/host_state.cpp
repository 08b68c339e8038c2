// The host state plug-in: its exported start and stop entries, the module context, and the worker thread
// with its start-up sequence and main loop. Every other job has its own unit (see host_state.h).

#include "host_state.h"

#include <cstddef>
#include <cstring>

#include "catalogue.h"
#include "collection.h"
#include "commands.h"
#include "host_header.h"
#include "ipc_handler.h"
#include "liveness.h"
#include "os.h"
#include "plugins/cap_process_utils.h"
#include "scheduler.h"
#include "status_handlers.h"
#include "tables.h"
#include "test_hooks.h"

// ---- module state ---------------------------------------------------------------------------------------
// thread_started: written by the start entry on the agent's thread only; it guards against a repeated
// start call, not against concurrent ones (the agent makes none). It is cleared again whenever the
// creation of the worker failed.
static std::atomic<int32_t> thread_started{0};
// The asset library's task table, fetched once by the worker after start-up and read only by it.
static asset_task *asset_task_table = nullptr;

static constexpr uint32_t kInitWaitRounds = 5;
static constexpr uint32_t kInitWaitMs = 1000;
static constexpr uint32_t kLoopSleepMs = 2000;
static constexpr size_t kPathBufSize = 260;

static_assert(sizeof(asset_task) == 24, "task table entries are 24 bytes");
static_assert(offsetof(asset_task, type) == 0, "asset type at byte 0");
static_assert(offsetof(asset_task, pending) == 8, "pending flag at byte 8");
static_assert(sizeof(ipc_handler_ops) == 32, "the handler record has four 8-byte slots");
static_assert(offsetof(ipc_handler_ops, command) == 24, "the command handler is the fourth slot");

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
    // No worker and no handle: clear the flag, so that a later start call tries again rather than
    // answering "already running" for a worker that does not exist.
    if (r != 0) {
        WYR_LOG(LOG_ERR, "create host_state thread failed, ret: %d\n", r);
        thread_started.store(0);
    }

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
    seq_file_reset_for_tests();  // first: it ends the store thread, which reads the context
    thread_started.store(0);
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
    catalogue_reset_for_tests();
    liveness_reset_for_tests();
    host_header_reset_for_tests();
    web_site_list_reset_for_tests();
    scheduler_reset_for_tests();
}
