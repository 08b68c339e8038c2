// Faults injected at the platform's system call table (os_syscall.h): one table of cases per OS
// (os_faults_posix.cpp, os_faults_windows.cpp) for the one test in os_test.cpp, and the failing function of
// each entry those and other tests use, by the entry's name (fail, fail_half). A case swaps one entry for a
// function that fails the entry's Nth call after arming and hands every other call to the system.
#pragma once

#include <functional>
#include <vector>

#include "os_syscall.h"

// One failing step (of os_file_replace, or of whatever a test drives).
struct ReplaceFault {
    const char *label;
    std::function<void()> arm;  // swaps the failing entry in
    std::function<int()> hits;  // how often the swapped entry failed since arm
    int code;                   // what the operation returns
    bool replaced;              // the step fails after the new content is in place
};

std::vector<ReplaceFault> replace_faults();

namespace os_faults {

// The swapped entry's calls since it was armed, the call that fails, and the failures so far.
inline int g_calls = 0;
inline int g_fail_at = 0;
inline int g_hits = 0;

// Counts one call of the swapped entry: true when this is the one to fail.
inline bool fails_now() {
    if (++g_calls != g_fail_at) return false;
    g_hits++;
    return true;
}

// A case that puts `failing` in place of `call`, with the system's own function in *real for the calls
// that are not to fail.
template <typename Fn>
ReplaceFault fault(const char *label, const char *call, Fn *real, Fn failing, int fail_at, int code,
                   bool replaced = false) {
    return ReplaceFault{label,
                        [=] {
                            os_set_syscall(call, nullptr);
                            *real = reinterpret_cast<Fn>(os_get_syscall(call));
                            g_calls = 0;
                            g_hits = 0;
                            g_fail_at = fail_at;
                            os_set_syscall(call, reinterpret_cast<os_syscall_ptr>(failing));
                        },
                        [] { return g_hits; }, code, replaced};
}

// A case that fails the Nth call of the entry `call` after arming (per OS: os_faults_posix.cpp,
// os_faults_windows.cpp hold a failing function for each entry the tests name).
ReplaceFault fail(const char *label, const char *call, int fail_at, int code, bool replaced = false);
// The same for a write entry whose Nth call writes only half of what it is given and reports that.
ReplaceFault fail_half(const char *label, const char *call, int fail_at, int code);

}  // namespace os_faults
