// Scripted doubles of the agent's libraries and the OS for the plug-in's unit tests: they record the
// calls and log lines, answer what a test scripts, and share one manual clock (nothing sleeps for real).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

struct State {
    std::mutex mu;
    // Manual clock, epoch milliseconds.
    uint64_t now_ms = 1700000000000ull;
    int utc_now_result = 0;

    std::vector<LogLine> logs;
    std::vector<uint32_t> sleeps;
    std::vector<std::string> autolog_dirs;
    int path_transform_result = 0;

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
    std::vector<int> exits;

    // IPC.
    int reg_ipc_result = 0;
    std::vector<std::string> reg_ipc_names;
    ipc_handler_ops reg_ipc_ops{};
    int wyr_status = 0;

    // Asset library.
    int asset_mutex_result = 0;
    std::map<int32_t, int> asset_results;            // default 0 with an empty object
    std::map<int32_t, std::string> asset_documents;  // JSON text of the document for a type
    std::vector<AssetCall> asset_calls;
    asset_task *task_table = nullptr;
};

State &state();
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

}  // namespace dbl
