// Bridges to the process capture plug-in. get_file_md5 and init_process_info each cache the address of
// their own export but share the module handle. A module is closed only while neither address is cached,
// so no call ever goes through an address of a closed module; the open and the lookups happen under one
// lock, so threads that meet an empty slot at once open the module once.

#include "plugins/cap_process_utils.h"

#include <atomic>
#include <mutex>

#include "bridge_internal.h"
#include "os.h"

namespace {

using md5_fn = int32_t (*)(const char *path, char *out, uint32_t out_size, int32_t zero);
using init_fn = int32_t (*)(int32_t one);

constexpr const char *kModule = "nox_cap_process.4.dll";
constexpr int kInitAttempts = 11;
constexpr uint32_t kInitRetryMs = 1000;

// Cache slots. The two addresses go from null to set once (for the life of the process) and are read
// with one acquire load on every call from any thread; they, and the handle, are written only under
// g_load_mu. The handle is shared by both bridges and is read only under the lock.
std::atomic<md5_fn> g_get_md5_info_fn{nullptr};
std::atomic<init_fn> g_init_process_info_fn{nullptr};
std::mutex g_load_mu;
void *g_cap_process_handle = nullptr;

const hs_bridge::target kMd5Target = {kModule, "get_md5_info", LOG_CRIT,
                                      "load cap process module failed, errno: %d\n",
                                      "load cap process symbol: get_md5_info failed, errno: %d\n"};
const hs_bridge::target kInitTarget = {kModule, "_init_process_info", LOG_CRIT,
                                       "load cap process module failed", "load cap_process symbol failed"};

// Both bridges share the module: a failed lookup closes it only when the other has no address in it.
md5_fn load_md5_locked() {
    md5_fn fn = g_get_md5_info_fn.load(std::memory_order_relaxed);
    if (fn != nullptr) return fn;
    const bool other_cached = g_init_process_info_fn.load(std::memory_order_relaxed) != nullptr;
    fn = reinterpret_cast<md5_fn>(
        hs_bridge::load_locked(&g_cap_process_handle, kMd5Target, other_cached, __FILE__, __LINE__));
    if (fn != nullptr) g_get_md5_info_fn.store(fn, std::memory_order_release);
    return fn;
}

init_fn load_init_locked() {
    init_fn fn = g_init_process_info_fn.load(std::memory_order_relaxed);
    if (fn != nullptr) return fn;
    const bool other_cached = g_get_md5_info_fn.load(std::memory_order_relaxed) != nullptr;
    fn = reinterpret_cast<init_fn>(
        hs_bridge::load_locked(&g_cap_process_handle, kInitTarget, other_cached, __FILE__, __LINE__));
    if (fn != nullptr) g_init_process_info_fn.store(fn, std::memory_order_release);
    return fn;
}

int32_t init_attempt() {
    init_fn fn = g_init_process_info_fn.load(std::memory_order_acquire);
    if (fn == nullptr) {
        std::lock_guard<std::mutex> lock(g_load_mu);
        fn = load_init_locked();
        if (fn == nullptr) return hs_bridge::kUnreachable;
    }
    return fn(1);
}

}  // namespace

extern "C" int32_t get_file_md5(const char *path, char *md5_out) {
    md5_fn fn = g_get_md5_info_fn.load(std::memory_order_acquire);
    if (fn == nullptr) {
        std::lock_guard<std::mutex> lock(g_load_mu);
        fn = load_md5_locked();
        if (fn == nullptr) return hs_bridge::kUnreachable;
    }
    return fn(path, md5_out, HS_MD5_TEXT_SIZE, 0);
}

extern "C" int32_t init_process_info(void) {
    for (int attempt = 1;; ++attempt) {
        const int32_t status = init_attempt();
        // -100 is both "not reachable" and the plug-in's own "not ready yet": either way, try again.
        if (status != hs_bridge::kUnreachable || attempt == kInitAttempts) return status;
        os_sleep_ms(kInitRetryMs);
    }
}

namespace hs_bridge {

void reset_cap_process() {
    std::lock_guard<std::mutex> lock(g_load_mu);
    g_get_md5_info_fn.store(nullptr, std::memory_order_release);
    g_init_process_info_fn.store(nullptr, std::memory_order_release);
    if (g_cap_process_handle != nullptr) loader().close(g_cap_process_handle);
    g_cap_process_handle = nullptr;
}

}  // namespace hs_bridge
