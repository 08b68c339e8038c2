// Scripted doubles of the agent's libraries and the OS for the plug-in's unit tests: they record the
// calls and log lines, answer what a test scripts, and share one manual clock (nothing sleeps for real).
// doubles.cpp stands in for the agent's libraries, doubles_os.cpp for the OS bindings (os.h); a test that
// needs the real OS (files on disk, fork) links nox_os instead of the latter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "asset_collection.h"
#include "ipc_handler.h"
#include "ky_ev.h"
#include "os.h"
#include "wyrbase.h"

namespace dbl {

struct LogLine {
    int severity;
    std::string file;
    int line;
    std::string text;
};

struct TimerCall {
    uint64_t delay_ms;
    uint64_t period_ms;  // 0 for one-shot timers
    ky_timer_cb cb;
    void *data;
};

struct AssetCall {
    int32_t type;
    bool has_out;
    std::string option;  // "<null>" when none
    int32_t time_limit;
    int32_t five;
    asset_progress_fn progress;
};

struct ThreadScript {
    int result = 0;
    bool store_handle = true;
    // Runs inside the create call, e.g. to finish start-up at once.
    std::function<void(ky_thread_fn, void *)> on_create;
};

struct StatusOutput {
    std::string module;
    std::string text;
};

struct IpcResponse {
    void *req;
    uint64_t req_id;
    uint32_t req_kind;
    int code;
    std::string text;
    size_t outputs_before;  // status_output blocks written before the answer
};

struct State {
    std::mutex mu;
    // Manual clock, epoch milliseconds.
    std::atomic<uint64_t> now_ms{1700000000000ull};  // read by clock calls on any thread
    int utc_now_result = 0;
    std::vector<int>
        failing_utc_reads;  // clock read numbers (1-based, os_utc_now and os_utc_clock) that fail
    std::atomic<int> utc_reads{0};

    std::vector<LogLine> logs;
    std::vector<uint32_t> sleeps;
    std::vector<std::string> autolog_dirs;
    int path_transform_result = 0;
    // What "@" expands to.
    std::string bin_dir = "/agent/bin";

    // Locks: real mutexes behind the handles.
    int mutex_init_result = 0;
    int mutex_inits = 0;
    std::atomic<int> mutex_locks{0};
    std::atomic<int> mutex_unlocks{0};
    // The OS layer's own locks (os_mutex_*).
    bool os_mutex_create_fails = false;
    std::atomic<int> os_mutex_locks{0};
    std::atomic<int> os_mutex_unlocks{0};

    // cJSON_CreateString2 / cJSON_CreateNumber2: the call number (1-based, over both) that fails; 0 none.
    int failing_create2 = 0;
    int create2_calls = 0;
    // A creator was handed a context other than the one the holder carries.
    int create2_foreign_ctx = 0;

    // Liveness.
    int load_keepalive_result = 0;
    int reg_module_result = 0;
    std::vector<std::pair<std::string, int>> reg_module_calls;
    int update_module_time_calls = 0;

    // Event loop.
    ThreadScript thread;
    int create_thread_calls = 0;
    ky_thread_fn thread_fn = nullptr;
    void *thread_arg = nullptr;
    std::vector<TimerCall> timer_calls;
    // Arming number (1-based, over every ky_timer_start and ky_timerplus_start) that fails; 0 none.
    std::vector<int> failing_timer_arms;
    int pumps = 0;
    int nowait_calls = 0;

    // OS.
    std::vector<uint32_t> terminated;
    int closed_handles = 0;
    int no_wake_preemption_calls = 0;
    std::vector<int> exits;
    bool time_seconds_fails = false;
    bool gmtime_fails = false;
    bool localtime_fails = false;
    std::vector<int> failing_mktimes;  // call numbers (1-based) that answer -1
    int mktime_calls = 0;

    // Files, by full path, in memory.
    std::map<std::string, std::string> files;
    // Paths where a FIFO, a device or a folder stands: os_file_read refuses them (-3), os_file_remove
    // removes them.
    std::set<std::string> not_regular;
    int read_result = 0;    // non-zero: os_file_read answers it (after reading what it can)
    int remove_result = 0;  // non-zero: os_file_remove fails
    std::vector<std::string> removed;
    // Results of os_file_replace by call number (1-based); a failed replace leaves the file alone.
    std::map<int, int> replace_results;
    std::vector<std::pair<std::string, std::string>> replaces;  // completed ones: path, content
    int replace_calls = 0;
    std::atomic<int> replaces_in_flight{0};
    std::atomic<bool> replaces_overlapped{false};
    // Runs inside os_file_replace before the file changes, e.g. to act while a save is under way.
    std::function<void(const std::string &content)> on_replace;

    // IPC.
    int reg_ipc_result = 0;
    std::vector<std::string> reg_ipc_names;
    ipc_handler_ops reg_ipc_ops{};
    std::atomic<int> wyr_status{0};
    std::vector<StatusOutput> status_outputs;
    std::vector<IpcResponse> responses;
    int response_result = 0;
    uint32_t host_id = 1234567;

    // Keyed tables: real tables behind the handles. Creation numbers (1-based) that fail.
    std::vector<int> failing_xhash_creates;
    int xhash_creates = 0;
    std::vector<std::pair<xhash_release_fn, int>> xhash_create_args;
    std::atomic<int> xhash_clears{0};
    std::atomic<int> xhash_walks{0};

    // Read-write locks: real shared mutexes behind the handles; a scripted non-zero result is answered
    // without touching the lock. Initialisation numbers (1-based) that fail answer rwlock_init_error.
    std::vector<int> failing_rwlock_inits;
    int rwlock_init_error = 12;
    int rwlock_inits = 0;
    std::atomic<int> rdlock_result{0};
    std::atomic<int> rdunlock_result{0};
    std::atomic<int> wrlock_result{0};
    std::atomic<int> wrunlock_result{0};
    std::atomic<int> rdlocks{0};
    std::atomic<int> rdunlocks{0};
    std::atomic<int> wrlocks{0};
    std::atomic<int> wrunlocks{0};

    // Asset library.
    // Runs inside get_upload_asset_flag, e.g. to act while the 1-minute task is under way.
    std::function<void()> on_upload_flag;
    int asset_mutex_result = 0;
    uint32_t upload_flag = 0;
    std::map<int32_t, int> asset_results;            // default 0 with an empty object
    std::map<int32_t, std::string> asset_documents;  // JSON text of the document for a type
    // A library that hands a document back with a failure status too; the caller still owns it then.
    bool asset_document_on_failure = false;
    std::vector<AssetCall> asset_calls;
    asset_task *task_table = nullptr;
};

// The sibling bridges (upload, MD5, process capture start-up, module switch), scripted.
struct Bridges {
    std::vector<int32_t> upload_results;  // answers in call order; 0 once they run out
    std::vector<std::string> uploads;     // texts handed over, with the length given
    std::vector<uint32_t> upload_lengths;
    bool switch_open = true;
    int switch_calls = 0;
    std::map<std::string, std::string> md5;  // path -> digest; other paths answer md5_missing
    int32_t md5_missing = -5;
    std::vector<std::string> md5_paths;
    int32_t init_process_result = 0;
    int init_process_calls = 0;
};

State &state();
Bridges &bridges();
// Back to a fresh state; the plug-in's own module state is reset separately.
void reset();

// Log lines whose text contains `needle`, or all of them for an empty needle.
std::vector<LogLine> logs_with(const std::string &needle);
size_t count_logs(const std::string &text);
// The texts of all log lines, in order.
std::vector<std::string> log_texts();

// Advances the manual clock.
void advance_ms(uint64_t ms);
void set_utc(int year, int month, int day, int hour, int minute, int second, int msec);

// Armed timers that are still live on the doubles' loop.
size_t live_timers();
// Fires the next live timer at once: the clock jumps to its due time, then the loop is pumped. False
// when no timer is live.
bool fire_next_timer();

// Entries of a keyed table of the doubles.
uint32_t table_size(xhash_t *table);

// The content of an in-memory file, or "<none>".
std::string file(const std::string &path);

// cJSON allocations through hooks: from now on the nth allocation (1-based) fails; 0 counts without
// failing. reset() puts the plain node allocator back.
void fail_cjson_alloc(int nth);
int cjson_allocs();
// Blocks allocated through the counting hooks and not freed yet (since fail_cjson_alloc).
int cjson_live();

}  // namespace dbl
