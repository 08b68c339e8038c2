// The doubles themselves: one definition of every outside call the plug-in makes.

#include "doubles.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "time_forms.h"

namespace dbl {
namespace {

struct Timer {
    ky_timer_t pub;  // first: the data pointer the callback reads
    uint64_t due;
    uint64_t period;
    uint64_t seq;
    ky_timer_cb cb;
    bool closed;
};

std::vector<std::unique_ptr<Timer>> &timers() {
    static std::vector<std::unique_ptr<Timer>> t;
    return t;
}
uint64_t timer_seq = 0;
int timer_arms = 0;

// The doubles understand the agent's %I64 and %I32 conversions as the base library does.
std::string translate(const char *fmt) {
    std::string out;
    for (const char *p = fmt; *p != '\0'; p++) {
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out += "ll";
            p += 2;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string vformat(const char *fmt, va_list ap) {
    const std::string f = translate(fmt);
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(nullptr, 0, f.c_str(), copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&s[0], s.size() + 1, f.c_str(), ap);
#pragma GCC diagnostic pop
    return s;
}

}  // namespace

State &state() {
    static State s;
    return s;
}

void reset() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.now_ms = 1700000000000ull;
    s.utc_now_result = 0;
    s.logs.clear();
    s.sleeps.clear();
    s.autolog_dirs.clear();
    s.path_transform_result = 0;
    s.load_keepalive_result = 0;
    s.reg_module_result = 0;
    s.reg_module_calls.clear();
    s.update_module_time_calls = 0;
    s.thread = ThreadScript{};
    s.create_thread_calls = 0;
    s.thread_fn = nullptr;
    s.thread_arg = nullptr;
    s.timer_calls.clear();
    s.failing_timer_arms.clear();
    s.pumps = 0;
    s.nowait_calls = 0;
    s.terminated.clear();
    s.closed_handles = 0;
    s.exits.clear();
    s.reg_ipc_result = 0;
    s.reg_ipc_names.clear();
    s.reg_ipc_ops = ipc_handler_ops{};
    s.wyr_status = 0;
    s.asset_mutex_result = 0;
    s.asset_results.clear();
    s.asset_documents.clear();
    s.asset_calls.clear();
    s.task_table = nullptr;
    timers().clear();
    timer_seq = 0;
    timer_arms = 0;
}

std::vector<LogLine> logs_with(const std::string &needle) {
    std::lock_guard<std::mutex> lock(state().mu);
    std::vector<LogLine> out;
    for (const LogLine &l : state().logs)
        if (l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

size_t count_logs(const std::string &text) {
    std::lock_guard<std::mutex> lock(state().mu);
    return static_cast<size_t>(std::count_if(state().logs.begin(), state().logs.end(),
                                             [&](const LogLine &l) { return l.text == text; }));
}

std::vector<std::string> log_texts() {
    std::lock_guard<std::mutex> lock(state().mu);
    std::vector<std::string> out;
    for (const LogLine &l : state().logs) out.push_back(l.text);
    return out;
}

void advance_ms(uint64_t ms) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().now_ms += ms;
}

void set_utc(int year, int month, int day, int hour, int minute, int second, int msec) {
    os_utc_time t{year, month, day, hour, minute, second, msec};
    std::lock_guard<std::mutex> lock(state().mu);
    state().now_ms =
        static_cast<uint64_t>(utc_fields_to_epoch_seconds(&t)) * 1000u + static_cast<uint64_t>(msec);
}

size_t live_timers() {
    return static_cast<size_t>(std::count_if(timers().begin(), timers().end(),
                                             [](const std::unique_ptr<Timer> &t) { return !t->closed; }));
}

}  // namespace dbl

using dbl::State;
using dbl::state;

// ---- base library ---------------------------------------------------------------------------------------

extern "C" int autolog_init(const char *dir, int keep) {
    (void)keep;
    std::lock_guard<std::mutex> lock(state().mu);
    state().autolog_dirs.push_back(dir != nullptr ? dir : "");
    return 0;
}

extern "C" void error_output(int severity, const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = dbl::vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(state().mu);
    state().logs.push_back(dbl::LogLine{severity, file != nullptr ? file : "", line, std::move(text)});
}

extern "C" int str_snprintf(char *buf, size_t size, const char *fmt, ...) {
    if (buf == nullptr || size == 0 || fmt == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = dbl::vformat(fmt, ap);
    va_end(ap);
    const size_t n = std::min(text.size(), size - 1);
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

extern "C" int dirutils_path_transform(const char *in, char *out, size_t size) {
    if (state().path_transform_result != 0) return state().path_transform_result;
    if (in == nullptr || out == nullptr || in[0] != '@') return -1;
    return str_snprintf(out, size, "/agent/bin%s", in + 1) >= 0 ? 0 : -1;
}

extern "C" int load_keepalive_resource(void) {
    return state().load_keepalive_result;
}

extern "C" int reg_module(const char *name, int limit_seconds) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().reg_module_calls.emplace_back(name, limit_seconds);
    return state().reg_module_result;
}

extern "C" int update_module_time(void) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().update_module_time_calls++;
    return 0;
}

extern "C" void *cJSON_GetAllocCtx(const cJSON *item) {
    (void)item;
    return nullptr;
}
extern "C" cJSON *cJSON_CreateString2(const char *string, void *ctx) {
    (void)ctx;
    return cJSON_CreateString(string);
}
extern "C" cJSON *cJSON_CreateNumber2(double number, void *ctx) {
    (void)ctx;
    return cJSON_CreateNumber(number);
}

// ---- event loop -------------------------------------------------------------------------------------------

extern "C" int ky_ev_create_isolated_thread(void **handle, void *security, size_t stack_size, ky_thread_fn fn,
                                            void *arg, uint32_t flags, uint32_t *thread_id) {
    (void)security;
    (void)stack_size;
    (void)flags;
    dbl::ThreadScript script;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        state().create_thread_calls++;
        state().thread_fn = fn;
        state().thread_arg = arg;
        script = state().thread;
    }
    if (script.store_handle) *handle = reinterpret_cast<void *>(uintptr_t{0x5eed});
    if (thread_id != nullptr) *thread_id = 7;
    if (script.on_create) script.on_create(fn, arg);
    return script.result;
}

static ky_timer_t *arm(uint64_t first, uint64_t period, ky_timer_cb cb, void *data) {
    State &s = state();
    s.timer_calls.push_back(dbl::TimerCall{first, period, cb, data});
    dbl::timer_arms++;
    if (std::find(s.failing_timer_arms.begin(), s.failing_timer_arms.end(), dbl::timer_arms) !=
        s.failing_timer_arms.end())
        return nullptr;
    auto t = std::make_unique<dbl::Timer>();
    t->pub.data = data;
    t->due = s.now_ms + first;
    t->period = period;
    t->seq = dbl::timer_seq++;
    t->cb = cb;
    t->closed = false;
    ky_timer_t *pub = &t->pub;
    dbl::timers().push_back(std::move(t));
    return pub;
}

extern "C" ky_timer_t *ky_timer_start(uint64_t delay_ms, ky_timer_cb cb, void *data) {
    return arm(delay_ms, 0, cb, data);
}

extern "C" ky_timer_t *ky_timerplus_start(uint64_t first_ms, uint64_t period_ms, ky_timer_cb cb, void *data) {
    return arm(first_ms, period_ms, cb, data);
}

extern "C" int ky_timerplus_close(ky_timer_t *timer) {
    for (auto &t : dbl::timers())
        if (&t->pub == timer && !t->closed) {
            t->closed = true;
            return 0;
        }
    return -1;
}

extern "C" int ky_ev_loop_nowait(int nowait) {
    (void)nowait;
    state().nowait_calls++;
    return 0;
}

// Fires, in (due, arming) order, the timers due at the start of the pump.
extern "C" int ky_event_loop_once(void) {
    State &s = state();
    s.pumps++;
    std::vector<dbl::Timer *> due;
    for (auto &t : dbl::timers())
        if (!t->closed && t->due <= s.now_ms) due.push_back(t.get());
    std::sort(due.begin(), due.end(), [](const dbl::Timer *a, const dbl::Timer *b) {
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    for (dbl::Timer *t : due) {
        if (t->closed) continue;
        if (t->period == 0) {
            t->closed = true;
        } else {
            t->due = std::max(t->due + t->period, s.now_ms + 1);
        }
        t->cb(&t->pub);
    }
    // Closed timers are kept until reset, so that a late close of a fired one-shot timer stays detectable.
    return static_cast<int>(due.size());
}

// ---- OS
// -----------------------------------------------------------------------------------------------------

// The manual clock as UTC calendar fields, computed here so that every year the plug-in may meet works on
// every OS (the C library's breakdowns stop at year 3000 on Windows).
extern "C" int os_utc_now(os_utc_time *out) {
    if (state().utc_now_result != 0) return state().utc_now_result;
    const uint64_t ms = state().now_ms;
    const int64_t secs = static_cast<int64_t>(ms / 1000);
    const int64_t z = secs / 86400 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t sod = secs % 86400;
    *out = os_utc_time{static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)),
                       static_cast<int>(month),
                       static_cast<int>(doy - (153 * mp + 2) / 5 + 1),
                       static_cast<int>(sod / 3600),
                       static_cast<int>(sod / 60 % 60),
                       static_cast<int>(sod % 60),
                       static_cast<int>(ms % 1000)};
    return 0;
}

extern "C" int64_t os_time_seconds(void) {
    return static_cast<int64_t>(state().now_ms / 1000);
}

extern "C" int os_gmtime(int64_t t, struct tm *out) {
    const time_t tt = static_cast<time_t>(t);
#ifdef _WIN32
    return gmtime_s(out, &tt) == 0 ? 0 : -1;
#else
    return gmtime_r(&tt, out) != nullptr ? 0 : -1;
#endif
}

extern "C" int os_localtime(int64_t t, struct tm *out) {
    const time_t tt = static_cast<time_t>(t);
#ifdef _WIN32
    return localtime_s(out, &tt) == 0 ? 0 : -1;
#else
    return localtime_r(&tt, out) != nullptr ? 0 : -1;
#endif
}

extern "C" int64_t os_mktime(struct tm *tm) {
    return static_cast<int64_t>(mktime(tm));
}

extern "C" void os_sleep_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().sleeps.push_back(ms);
    state().now_ms += ms;
}

extern "C" void os_thread_terminate(void *handle, uint32_t exit_code) {
    (void)handle;
    state().terminated.push_back(exit_code);
}

extern "C" void os_thread_close(void *handle) {
    (void)handle;
    state().closed_handles++;
}

extern "C" void os_exit_process(int status) {
    state().exits.push_back(status);
}

extern "C" int os_last_error(void) {
    return errno;
}

// ---- IPC -------------------------------------------------------------------------------------------------

extern "C" int reg_ipc_handler(const char *name, const ipc_handler_ops *ops) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().reg_ipc_names.push_back(name);
    state().reg_ipc_ops = *ops;
    return state().reg_ipc_result;
}

extern "C" int get_wyr_status(void) {
    return state().wyr_status;
}
extern "C" int set_wyr_status(int status) {
    state().wyr_status = status;
    return 0;
}

// ---- asset library
// -----------------------------------------------------------------------------------------

extern "C" int initialize_asset_mutex(void) {
    return state().asset_mutex_result;
}

extern "C" int get_assetinfo(int32_t type, cJSON **out, const char *option, int32_t time_limit, int32_t five,
                             asset_progress_fn progress) {
    int result = 0;
    std::string doc = "{}";
    {
        std::lock_guard<std::mutex> lock(state().mu);
        state().asset_calls.push_back(dbl::AssetCall{
            type, out != nullptr, option != nullptr ? option : "<null>", time_limit, five, progress});
        auto r = state().asset_results.find(type);
        if (r != state().asset_results.end()) result = r->second;
        auto d = state().asset_documents.find(type);
        if (d != state().asset_documents.end()) doc = d->second;
    }
    if (progress != nullptr) progress();
    if (out != nullptr && result == 0) *out = cJSON_Parse(doc.c_str());
    return result;
}

extern "C" uint32_t get_upload_asset_flag(void) {
    return 0;
}

extern "C" int get_asset_task_list(asset_task **out) {
    if (out == nullptr) return -1;
    *out = state().task_table;
    return 0;
}
