// The periodic scheduler: one 30-second one-shot tick on the worker's loop that re-arms itself, and the
// tick counter that decides which of the 1-minute, 4-hour (listening ports), 12-hour and 24-hour tasks a
// tick runs.

#include <atomic>

#include "scheduler.h"

#include "asset_collection.h"
#include "collection.h"
#include "host_header.h"
#include "seq_file.h"
#include "tables.h"
#include "test_hooks.h"

namespace {

// Read and written by the tick on the worker thread, reset to 0 by the IPC command handler on its own
// threads. No lock: the tick reads with atomic loads and advances with one compare-and-exchange from the
// value it last read, so a reset that falls between that read and the advance is kept for the next tick.
// 1 at load, so the first tick runs nothing.
std::atomic<uint32_t> loop_timer_count{1};

constexpr uint32_t kOneMinuteTicks = 2;
constexpr uint32_t kPortTicks = 480;
constexpr uint32_t kTwelveHourTicks = 1440;
constexpr uint32_t kDayTicks = 2880;

uint32_t read_count() {
    return loop_timer_count.load(std::memory_order_acquire);
}

}  // namespace

void timer_func_1min(host_state_ctx *ctx) {
    WYR_LOG(LOG_DEBUG, "=timer_func_1min\n");
    HS_STEP("backup_seq_into_file", backup_seq_into_file(seq_id_load(ctx)), ACTION_NONE);
    HS_STEP("update_qor_header", update_qor_header(ctx), ACTION_NONE);
    HS_STEP("parse_and_upload_asset", parse_and_upload_asset(), ACTION_NONE);
}

void timer_func_12h(host_state_ctx *ctx) {
    WYR_LOG(LOG_DEBUG, "=timer_func_12h\n");
    // Each run logs and counts its own failures.
    coll_run(E_HOST_PROCESS, COLL_MODE_FULL);
    coll_run(E_HOST_USER, COLL_MODE_FULL);
    coll_run(E_HOST_CRON, COLL_MODE_FULL);
    HS_STEP("rehash user table", update_and_fill_table(HASH_KIND_USER, &ctx->user_hash_table), ACTION_NONE);
    HS_STEP("rehash usergrp table", update_and_fill_table(HASH_KIND_USERGRP, &ctx->usergrp_hash_table),
            ACTION_NONE);
}

void timer_func_24h() {
    WYR_LOG(LOG_DEBUG, "=timer_func_24h\n");
    // Not the order of the type codes.
    static const int32_t kTypes[] = {E_HOST_INFO,     E_HOST_STATUS,  E_HOST_DATABASE,    E_HOST_SOFTWARE,
                                     E_HOST_WEB_SITE, E_HOST_WEB_APP, E_HOST_WEB_SERVICE, E_HOST_WEB_FRAME};
    for (const int32_t type : kTypes) coll_run(type, COLL_MODE_FULL);
}

// Each test uses the counter as read after the latest task that ran, so a reset made while a task runs
// already counts for the later tests of the same tick.
void loop_timer_func(ky_timer_t *timer) {
    if (timer == nullptr || timer->data == nullptr) {
        WYR_LOG(LOG_CRIT, "loop timer is null or timer data is null");
        return;
    }
    auto *ctx = static_cast<host_state_ctx *>(timer->data);
    WYR_LOG(LOG_DEBUG, "=loop_timer_func.\n");
    uint32_t count = read_count();
    if (count % kOneMinuteTicks == 0) {
        timer_func_1min(ctx);
        count = read_count();
    }
    if (count % kPortTicks == 0) {
        coll_run(E_HOST_PORT_LISTENING, COLL_MODE_FULL);
        count = read_count();
    }
    if (count % kTwelveHourTicks == 0) {
        timer_func_12h(ctx);
        count = read_count();
    }
    if (count % kDayTicks == 0) {
        timer_func_24h();
        count = read_count();
    }
    advance_loop_timer_count(count);
    if (ky_timer_start(kLoopTimerMs, loop_timer_func, ctx) == nullptr)
        WYR_LOG(LOG_ERR, "ky_timer_start failed.\n");
}

uint32_t advance_loop_timer_count(uint32_t last_read) {
    uint32_t expected = last_read;
    if (loop_timer_count.compare_exchange_strong(expected, last_read + 1, std::memory_order_acq_rel))
        return last_read + 1;
    // Only a reset writes the counter besides the tick: it stays, and the next tick runs every task.
    return expected;
}

void reset_loop_timer_count() {
    loop_timer_count.store(0, std::memory_order_release);
}

uint32_t loop_timer_count_value() {
    return read_count();
}

void scheduler_reset_for_tests() {
    loop_timer_count.store(1);
}
