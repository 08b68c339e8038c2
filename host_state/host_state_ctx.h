/* What every unit of the host state plug-in shares: the module context and the step-result log line.
 * Units include this header, never host_state.h (the worker thread), so includes inside the plug-in run
 * one way: host_state.cpp uses the units, the units use this. */
#ifndef HS_HOST_STATE_CTX_H
#define HS_HOST_STATE_CTX_H

#include <atomic>
#include <cstdint>

#include "wyrbase.h"

// What a failed step's log line says follows it.
enum step_action { ACTION_RETURN, ACTION_BREAK, ACTION_NONE };

// The step-result line: "%s success. ret: %d" at LOG_DEBUG for 0, "%s fail, ACTION_..., ret: %d" at
// LOG_ERR otherwise.
void log_step_result(const char *file, int line, const char *label, int ret, step_action action);
#define HS_STEP(label, ret, action) log_step_result(__FILE__, __LINE__, (label), (ret), (action))

// One keyed table with its lock and the time of its last rehash. The two handles are published and read
// atomically (hash_node_table, hash_node_lock); last_rehash is the worker's alone.
struct hash_node {
    xhash_t *xhash;       // null until created
    th_rwlock_t rwlock;   // null until created
    int64_t last_rehash;  // epoch seconds, 0 at load
};

// The plug-in's one module context. It lives for the whole process and is never torn down.
//
// Who touches the header: the worker writes every field during start-up (before init_done) and rewrites
// host_ip and ip_list from the 1-minute refresh; a rewrite copies a finished text in under the header texts'
// lock (an OS layer lock made beside qor_header_mutex), and our own readers (envelope, debug print) copy
// the texts out under the same lock.
// Other plug-ins read the fields through snapshot pointers without the lock: they may see a text that is
// being replaced, but never run past a field, since the last byte of each field is never written.
// seq_id is only ever touched atomically (seq_id_load/seq_id_store, atomic_add_and_fetch_ptr).
//
// seq_id has a cache line to itself: every snapshot's fetch-and-add writes it, and a field read beside it
// would be fetched again from the writing core on every snapshot.
struct host_state_ctx {
    th_mutex_t qor_header_mutex;     // the header's lock; null when it could not be created
    alignas(64) uint64_t seq_id;     // the next sequence number to hand out
    alignas(64) int64_t tz_seconds;  // standard-time offset from UTC, east positive
    char host_uuid[37];              // decimal host id
    char host_ip[32];                // primary IP address
    char ip_list[4096];              // every address, as the asset library gives them
    hash_node user_hash_table;
    hash_node usergrp_hash_table;
    std::atomic<int32_t> init_done;  // 1 once start-up is over; written once by the worker
};

extern host_state_ctx g_host_state_ctx;

// Plain atomic access to seq_id, which has to stay a plain 64-bit field for atomic_add_and_fetch_ptr.
inline uint64_t seq_id_load(const host_state_ctx *ctx) {
    return __atomic_load_n(&ctx->seq_id, __ATOMIC_SEQ_CST);
}
inline void seq_id_store(host_state_ctx *ctx, uint64_t v) {
    __atomic_store_n(&ctx->seq_id, v, __ATOMIC_SEQ_CST);
}

#endif
