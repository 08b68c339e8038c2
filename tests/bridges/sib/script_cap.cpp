// A scripted stand-in for the process capture plug-in, built three ways: with both exports, without
// get_md5_info (CAP_NO_MD5) and without _init_process_info (CAP_NO_INIT). The tests script the start-up
// answers and read back how it was called.

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "nox_export.h"

namespace {

constexpr int kMaxAnswers = 32;
int32_t g_answers[kMaxAnswers];  // written by test_cap_script before any call
std::atomic<int> g_answer_count{0};
std::atomic<int> g_init_calls{0};
std::atomic<int> g_md5_calls{0};
std::atomic<int32_t> g_last_init_arg{0};
std::atomic<uint32_t> g_last_out_size{0};
std::atomic<int32_t> g_last_flags{-1};

}  // namespace

// Successive _init_process_info calls answer answers[0], answers[1], ...; the last one repeats.
extern "C" NOX_EXPORT void test_cap_script(const int32_t *answers, int n) {
    if (n > kMaxAnswers) n = kMaxAnswers;
    for (int i = 0; i < n; ++i) g_answers[i] = answers[i];
    g_answer_count.store(n);
    g_init_calls.store(0);
    g_md5_calls.store(0);
}

extern "C" NOX_EXPORT int test_cap_init_calls(void) {
    return g_init_calls.load();
}

extern "C" NOX_EXPORT int test_cap_md5_calls(void) {
    return g_md5_calls.load();
}

// 0: the last _init_process_info argument; 1: the last out_size; 2: the last flags.
extern "C" NOX_EXPORT int64_t test_cap_last_arg(int which) {
    switch (which) {
        case 0:
            return g_last_init_arg.load();
        case 1:
            return g_last_out_size.load();
        default:
            return g_last_flags.load();
    }
}

#ifndef CAP_NO_INIT
extern "C" NOX_EXPORT int32_t _init_process_info(int32_t one) {
    g_last_init_arg.store(one);
    const int k = g_init_calls.fetch_add(1);
    const int n = g_answer_count.load();
    if (n == 0) return 0;
    return g_answers[k < n ? k : n - 1];
}
#endif

#ifndef CAP_NO_MD5
// The digest is always the same text; a path "missing" answers -2.
extern "C" NOX_EXPORT int32_t get_md5_info(const char *path, char *out, uint32_t out_size, int32_t flags) {
    g_md5_calls.fetch_add(1);
    g_last_out_size.store(out_size);
    g_last_flags.store(flags);
    if (path == nullptr || out == nullptr || out_size < 33) return -1;
    if (strcmp(path, "missing") == 0) return -2;
    memcpy(out, "0123456789abcdef0123456789abcdef", 33);
    return 0;
}
#endif
