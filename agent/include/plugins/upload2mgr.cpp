// The upload bridge: finds `_upload2mgr` in the upload plug-in on first use and calls it from then on.
// Failures are not cached, so a plug-in that appears later is found by the next upload.

#include "plugins/upload2mgr.h"

#include <atomic>
#include <mutex>

#include "bridge_internal.h"

namespace {

using upload_fn = int32_t (*)(int32_t one, const char *text, uint32_t len, int32_t one2);

constexpr const char *kModule = "nox_upload2mgr.2.dll";

// The cache slot: null until a lookup succeeded, then set for the life of the process. Any thread reads
// it with one acquire load; it is written only under g_load_mu, so two threads that meet an empty slot
// open the module once.
std::atomic<upload_fn> g_upload2mgr_fn{nullptr};
std::mutex g_load_mu;
// The module behind the slot, kept only so that a test reset can close it. Guarded by g_load_mu.
void *g_handle = nullptr;

const hs_bridge::target kTarget = {kModule, "_upload2mgr", LOG_CRIT,
                                   "load upload2mgr module failed, errno: %d\n",
                                   "load upload2mgr _upload2mgr symbol failed, errno: %d\n"};

upload_fn fill_slot_locked() {
    upload_fn fn = g_upload2mgr_fn.load(std::memory_order_relaxed);
    if (fn != nullptr) return fn;  // another thread loaded it while this one waited
    fn = reinterpret_cast<upload_fn>(hs_bridge::load_locked(&g_handle, kTarget, false, __FILE__, __LINE__));
    if (fn != nullptr) g_upload2mgr_fn.store(fn, std::memory_order_release);
    return fn;
}

}  // namespace

extern "C" int32_t upload2mgr(const char *text, uint32_t length) {
    upload_fn fn = g_upload2mgr_fn.load(std::memory_order_acquire);
    if (fn == nullptr) {
        std::lock_guard<std::mutex> lock(g_load_mu);
        fn = fill_slot_locked();
        if (fn == nullptr) return hs_bridge::kUnreachable;
    }
    // Called outside the lock: uploads on several threads do not wait for one another here.
    return fn(1, text, length, 1);
}

namespace hs_bridge {

void reset_upload() {
    std::lock_guard<std::mutex> lock(g_load_mu);
    g_upload2mgr_fn.store(nullptr, std::memory_order_release);
    if (g_handle != nullptr) loader().close(g_handle);
    g_handle = nullptr;
}

}  // namespace hs_bridge
