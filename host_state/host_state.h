/* The host state plug-in's inner interface: the module context, the logging helpers and the operations
 * that the plug-in's source units share. Nothing here crosses the library boundary except the entries
 * declared in host_state_exports.h. */
#ifndef HOST_STATE_H
#define HOST_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "asset_collection.h"
#include "host_state_exports.h"
#include "ky_ev.h"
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
// host_ip and ip_list from the 1-minute refresh; a rewrite copies a finished text in under
// qor_header_mutex, and our own readers (envelope, debug print) copy the texts out under the same mutex.
// Other plug-ins read the fields through snapshot pointers without the lock: they may see a text that is
// being replaced, but never run past a field, since the last byte of each field is never written.
// seq_id is only ever touched atomically (seq_id_load/seq_id_store, atomic_add_and_fetch_ptr).
struct host_state_ctx {
    th_mutex_t qor_header_mutex;  // the header's lock; null when it could not be created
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

// Plain atomic access to seq_id, which has to stay a plain 64-bit field for atomic_add_and_fetch_ptr.
inline uint64_t seq_id_load(const host_state_ctx *ctx) {
    return __atomic_load_n(&ctx->seq_id, __ATOMIC_SEQ_CST);
}
inline void seq_id_store(host_state_ctx *ctx, uint64_t v) {
    __atomic_store_n(&ctx->seq_id, v, __ATOMIC_SEQ_CST);
}

// ---- asset types and run statistics ------------------------------------------------------------------

// The codes (asset_type) are the asset library's; the name tables are ours, sized at their definition.
constexpr int kDisplayNameCount = 13;  // codes 0 to 12, the ones an envelope can carry
constexpr int32_t kFirstUploadType = E_HOST_INFO;
constexpr int32_t kLastUploadType = E_HOST_WEB_APP;

extern const char *const type_names[];     // ASSET_TYPE_COUNT names
extern const char *const display_names[];  // kDisplayNameCount names

// Five counters per asset type. Collections on the worker and in IPC handler threads may advance the
// same counter at once, so each advance is one atomic add; readers want no view consistent across
// counters. They wrap at 2^32 like the plain counters they stand for.
struct run_status_counters {
    std::atomic<uint32_t> run_times;
    std::atomic<uint32_t> exec_failed;
    std::atomic<uint32_t> format_msg_failed;
    std::atomic<uint32_t> upload_times;
    std::atomic<uint32_t> upload_failed_times;
};

extern run_status_counters run_status[ASSET_TYPE_COUNT];

inline void count_up(std::atomic<uint32_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// The run-status report: one status_output block per asset type, codes 0 to 15.
void write_run_status_report();

// ---- sequence number file -------------------------------------------------------------------------------

// 0 stored (or an equal or higher number is already stored by this run); -1 not stored.
int backup_seq_into_file(uint64_t seq);
// 0 loaded into *seq_out; -1 not loaded, *seq_out unchanged.
int read_seq_from_file(uint64_t *seq_out);
// The start-up load into ctx->seq_id (falling back to 1); saves are held back until it has run.
void load_seq_at_startup(host_state_ctx *ctx);

// ---- host header -----------------------------------------------------------------------------------------

int initialize_info(host_state_ctx *ctx);
int update_qor_header(host_state_ctx *ctx);
void print_qor_header();
int get_host_ip(char *buf);  // buf: 32 bytes
int get_ip_list(char *buf);  // buf: 4096 bytes
int get_tz_seconds(int64_t *out);
int get_str_from_json_dict(const cJSON *doc, const char *name, char *buf, size_t size);

// Copies of the header texts a snapshot points to, taken under qor_header_mutex.
struct header_texts {
    char host_uuid[37];
    char host_ip[32];
    char ip_list[4096];
};
void copy_header_texts(host_state_ctx *ctx, const log_qor_header &snap, header_texts *out);

// ---- upload envelope -------------------------------------------------------------------------------------

// Stamps doc and wraps it into the envelope text, which the caller releases with free. 0, or the failure's
// result (the clock's status, -102, -1, or 1 when the envelope was not made or printed).
int format_info(int32_t type, cJSON *doc, char **out_text);

// ---- IPC handlers ----------------------------------------------------------------------------------------

int host_state_status_handler(void *req, uint64_t req_id, uint32_t req_kind);
int host_state_obtain_run_status(void *req, uint64_t req_id, uint32_t req_kind);

// ---- account tables ---------------------------------------------------------------------------------------

// Table kinds of update_and_fill_table.
enum hash_kind : int32_t { HASH_KIND_USER = 0, HASH_KIND_USERGRP = 1 };

// The two handles of a hash_node are written once by start-up on the worker and read by prints on IPC
// threads that may come first: each is published with one atomic store and read with one atomic load, so a
// reader sees either null or a finished handle.
inline xhash_t *hash_node_table(const hash_node *node) {
    return __atomic_load_n(&node->xhash, __ATOMIC_ACQUIRE);
}
inline th_rwlock_t hash_node_lock(const hash_node *node) {
    return __atomic_load_n(&node->rwlock, __ATOMIC_ACQUIRE);
}

int initialize_hash_table(host_state_ctx *ctx);
// 0 rehashed; -1 refused (bad kind, no table, clock unreadable, too soon); else the failed lock call's
// result.
int update_and_fill_table(int32_t kind, hash_node *node);
// The platform's fill, run under the table's write lock (host_state_impl_windows.cpp).
void update_and_fill_usr_table(xhash_t *table);
void update_and_fill_usrgrp_table(xhash_t *table);
void print_hash_table(xhash_t *xhash, th_rwlock_t rwlock);
int print_hash_entry(const void *key, uint32_t key_len, void *value);

// ---- scheduler -------------------------------------------------------------------------------------------

// The 30-second tick: its data pointer is the module context; it re-arms itself at the end of every tick.
void loop_timer_func(ky_timer_t *timer);
void timer_func_1min(host_state_ctx *ctx);
void timer_func_12h(host_state_ctx *ctx);
void timer_func_24h();
// The next tick then runs every periodic task.
void reset_loop_timer_count();
uint32_t loop_timer_count_value();
constexpr uint64_t kLoopTimerMs = 30000;

// ---- web site list ---------------------------------------------------------------------------------------

int deal_weblist_from_assetinfo(const cJSON *doc, list_head *web_list);
int deal_webdir_from_assetinfo(const cJSON *site, list_head *dir_list);
void dump_web_site_list();
// The allocator of the list records; the tests swap in one that fails. Null puts malloc back.
using record_alloc_fn = void *(*)(size_t size);
void set_web_record_alloc_for_tests(record_alloc_fn fn);

// ---- IPC commands ----------------------------------------------------------------------------------------

// Command codes; 1 to 12 are asset type codes and collect that one type.
enum ipc_cmd : uint32_t {
    IPC_CMD_COLL_ALL = 0,
    IPC_CMD_PRINT_HEADER = 17,
    IPC_CMD_PRINT_USER_HASH = 18,
    IPC_CMD_PRINT_USERGRP_HASH = 19,
    IPC_CMD_REALTIME_COLL = 2001,
    IPC_CMD_DUMP_PROC_TYPE = 3001,
    IPC_CMD_DUMP_WEB_SITE_LIST = 3002,
    IPC_CMD_RESET_TIMER = 3003,
};
constexpr uint32_t kCmdMsgSize = 128;

// The command slot of ipc_handler_ops: runs the command to its end on the calling thread, answers nothing.
void host_state_cmd_handler(void *req, uint64_t req_id, int32_t cmd, const char *msg, uint32_t len);
// The message holds the decimal code of the asset type to collect; at most len characters of it are read.
void realtime_coll_task(const char *msg, uint32_t len);
void dump_proc_type(const char *pid_str);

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
// The same for the header refresh counters and the sequence file's save state (host_state_impl).
void host_state_impl_reset_for_tests();
// The same for the tick counter (scheduler).
void scheduler_reset_for_tests();

#endif
