// The doubles of the OS bindings (os.h): the manual clock, sleeps that only advance it, thread handles and
// process exit that are only recorded, and files kept in memory with scripted failures.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "doubles.h"
#include "os.h"
#include "utc_text.h"

using dbl::State;
using dbl::state;

// Real locks, counted; the test can make their creation fail.
struct os_mutex {
    std::mutex m;
};

extern "C" os_mutex *os_mutex_create(void) {
    if (state().os_mutex_create_fails) return nullptr;
    // Each lives as long as the process, as the real one does.
    static std::mutex made_mu;
    static std::vector<std::unique_ptr<os_mutex>> made;
    std::lock_guard<std::mutex> lock(made_mu);
    made.push_back(std::make_unique<os_mutex>());
    return made.back().get();
}

extern "C" void os_mutex_lock(os_mutex *m) {
    m->m.lock();
    state().os_mutex_locks++;
}

extern "C" void os_mutex_unlock(os_mutex *m) {
    state().os_mutex_unlocks++;
    m->m.unlock();
}

// One reading of the manual clock, or the scripted failure of this read (both clock calls count as reads).
static int read_manual_clock(uint64_t *ms) {
    State &s = state();
    const int call = ++s.utc_reads;
    if (s.utc_now_result != 0) return s.utc_now_result;
    if (std::find(s.failing_utc_reads.begin(), s.failing_utc_reads.end(), call) != s.failing_utc_reads.end())
        return -1;
    *ms = s.now_ms;
    return 0;
}

extern "C" int os_utc_clock(int64_t *seconds, int *msec) {
    uint64_t ms = 0;
    if (const int r = read_manual_clock(&ms); r != 0) return r;
    *seconds = static_cast<int64_t>(ms / 1000);
    *msec = static_cast<int>(ms % 1000);
    return 0;
}

// The manual clock as UTC calendar fields, computed here so that every year the plug-in may meet works on
// every OS (the C library's breakdowns stop at year 3000 on Windows).
extern "C" int os_utc_now(os_utc_time *out) {
    uint64_t ms = 0;
    if (const int r = read_manual_clock(&ms); r != 0) return r;
    const nox::UtcFields f = nox::utc_fields_of(static_cast<int64_t>(ms / 1000));
    *out = os_utc_time{f.year, f.month, f.day, f.hour, f.minute, f.second, static_cast<int>(ms % 1000)};
    return 0;
}

extern "C" int64_t os_time_seconds(void) {
    if (state().time_seconds_fails) return -1;
    return static_cast<int64_t>(state().now_ms / 1000);
}

extern "C" int os_gmtime(int64_t t, struct tm *out) {
    if (state().gmtime_fails) return -1;
    const time_t tt = static_cast<time_t>(t);
#ifdef _WIN32
    return gmtime_s(out, &tt) == 0 ? 0 : -1;
#else
    return gmtime_r(&tt, out) != nullptr ? 0 : -1;
#endif
}

extern "C" int os_localtime(int64_t t, struct tm *out) {
    if (state().localtime_fails) return -1;
    const time_t tt = static_cast<time_t>(t);
#ifdef _WIN32
    return localtime_s(out, &tt) == 0 ? 0 : -1;
#else
    return localtime_r(&tt, out) != nullptr ? 0 : -1;
#endif
}

extern "C" int64_t os_mktime(struct tm *tm) {
    State &s = state();
    const int call = ++s.mktime_calls;
    if (std::find(s.failing_mktimes.begin(), s.failing_mktimes.end(), call) != s.failing_mktimes.end())
        return -1;
    return static_cast<int64_t>(mktime(tm));
}

extern "C" void os_sleep_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().sleeps.push_back(ms);
    state().now_ms += ms;
}

extern "C" void os_release_free_memory(void) {}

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

extern "C" int os_file_exists(const char *path) {
    std::lock_guard<std::mutex> lock(state().mu);
    return path != nullptr && state().files.count(path) != 0 ? 1 : 0;
}

extern "C" int os_file_remove(const char *path) {
    std::lock_guard<std::mutex> lock(state().mu);
    State &s = state();
    if (path == nullptr || s.remove_result != 0 || s.files.erase(path) == 0) return -1;
    s.removed.push_back(path);
    return 0;
}

extern "C" int os_file_read(const char *path, void *buf, size_t cap, size_t *got) {
    std::lock_guard<std::mutex> lock(state().mu);
    State &s = state();
    *got = 0;
    auto f = path != nullptr ? s.files.find(path) : s.files.end();
    if (f == s.files.end()) return -1;
    *got = std::min(cap, f->second.size());
    if (*got > 0) memcpy(buf, f->second.data(), *got);
    return s.read_result;
}

// Replaces in one step, as the real binding does; overlapping calls are noted, and the window is widened a
// little so that a missing lock in the caller shows.
extern "C" int os_file_replace(const char *path, const void *data, size_t len) {
    State &s = state();
    if (++s.replaces_in_flight > 1) s.replaces_overlapped.store(true);
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        hook = s.on_replace;
    }
    if (hook) hook(std::string(static_cast<const char *>(data), data != nullptr ? len : 0));
    std::this_thread::yield();
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        const int call = ++s.replace_calls;
        auto r = s.replace_results.find(call);
        if (r != s.replace_results.end()) result = r->second;
        if (path == nullptr) result = -1;
        // -5: only the folder's sync after the replace failed; the file holds the new content.
        if (result == 0 || result == -5) {
            const std::string content(static_cast<const char *>(data), len);
            s.files[path] = content;
            s.replaces.emplace_back(path, content);
        }
    }
    s.replaces_in_flight--;
    return result;
}
