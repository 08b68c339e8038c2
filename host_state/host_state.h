/* The host state plug-in's inner interface: the module context, the logging helpers and the operations
 * that the plug-in's source units share. Nothing here crosses the library boundary except the entries
 * declared in host_state_exports.h. */
#ifndef HOST_STATE_H
#define HOST_STATE_H

#include <atomic>
#include <cstdint>

#include "asset_collection.h"
#include "host_state_exports.h"
#include "ky_ev.h"
#include "wyrbase.h"

// Every log line of the plug-in goes through error_output with the caller's file and line.
#define HS_LOG(severity, ...) error_output((severity), __FILE__, __LINE__, __VA_ARGS__)

// What a failed step's log line says follows it.
enum step_action { ACTION_RETURN, ACTION_BREAK, ACTION_NONE };

// The step-result line: "%s success. ret: %d" at LOG_DEBUG for 0, "%s fail, ACTION_..., ret: %d" at
// LOG_ERR otherwise.
void log_step_result(const char *file, int line, const char *label, int ret, step_action action);
#define HS_STEP(label, ret, action) log_step_result(__FILE__, __LINE__, (label), (ret), (action))

// One keyed table with its lock and the time of its last rehash.
struct hash_node {
    xhash_t *xhash;       // null until created
    th_rwlock_t rwlock;   // null until created
    int64_t last_rehash;  // epoch seconds, 0 at load
};

// The plug-in's one module context. It lives for the whole process and is never torn down.
struct host_state_ctx {
    th_mutex_t qor_header_mutex;  // the header's lock
    uint64_t seq_id;              // the next sequence number to hand out
    int64_t tz_seconds;           // standard-time offset from UTC, east positive
    char host_uuid[37];           // decimal host id
    char host_ip[32];             // primary IP address
    char ip_list[4096];           // every address, as the asset library gives them
    hash_node user_hash_table;
    hash_node usergrp_hash_table;
    std::atomic<int32_t> init_done;  // 1 once start-up is over; written once by the worker
};

extern host_state_ctx g_host_state_ctx;

// Worker thread: the start-up sequence and everything up to the main loop, then one cycle of the loop.
// work_thread_func is the two of them, the cycle repeated for ever.
void work_thread_startup(host_state_ctx *ctx);
void work_thread_cycle(const asset_task *tasks);
unsigned work_thread_func(void *arg);

// Liveness.
int init_keepalive();
void update_timer_func(ky_timer_t *timer);
void start_liveness_timer();

// Puts the module-level state back to how it is at load, for the unit tests.
void host_state_reset_for_tests();

#endif
