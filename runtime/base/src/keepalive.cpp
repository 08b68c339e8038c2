// The liveness table the agent host watches: modules register by name with the longest silence they
// promise, then report. A report is matched to its module by the caller's library image, so a plug-in's
// update_module_time() needs no argument. The image's address range is found once, at registration;
// a report only compares its caller's code address with the ranges and stamps the clock, without a lock
// (reports arrive from any thread, inside collections). Registration and listing take one short mutex.
// The exports are the same on every OS; only finding an image's range is the OS's (keepalive_posix.cpp,
// keepalive_windows.cpp).

#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base_internal.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace {

constexpr size_t kMaxModules = 256;
constexpr size_t kNameCap = sizeof(wyr_module_state{}.name);

struct Entry {
    char name[kNameCap];  // written once, before the entry is published
    int64_t registered_ms;
    std::atomic<int> limit_seconds;
    std::atomic<int64_t> last_report_ms;
    // The registering image's code and data, [lo, hi); both 0 when it is not known.
    std::atomic<uintptr_t> image_lo;
    std::atomic<uintptr_t> image_hi;
};

// Static and zero at load: nothing to allocate, and nothing destroyed while plug-ins may still report
// from their own exit-time code. Entries [0, g_count) are published; they are never removed.
Entry g_entries[kMaxModules];
std::atomic<size_t> g_count{0};

std::mutex &registration_mutex() {
    static std::mutex *mu = new std::mutex;
    return *mu;
}

// A stamp never goes back, whichever of two concurrent reports stores last.
void stamp(Entry &e, int64_t now) {
    int64_t seen = e.last_report_ms.load(std::memory_order_relaxed);
    while (seen < now && !e.last_report_ms.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

namespace wyr {

int keepalive_register(const char *name, int limit_seconds, uintptr_t image_lo, uintptr_t image_hi) {
    if (name == nullptr || name[0] == '\0' || limit_seconds <= 0) return -1;
    size_t len = 0;
    while (len < kNameCap && name[len] != '\0') ++len;
    if (len >= kNameCap) return -1;
    try {
        std::lock_guard<std::mutex> lock(registration_mutex());
        const size_t n = g_count.load(std::memory_order_relaxed);
        for (size_t i = 0; i < n; ++i) {
            Entry &e = g_entries[i];
            if (strcmp(e.name, name) == 0) {
                // A plug-in loaded again registers again: its new image takes over the reports.
                e.limit_seconds.store(limit_seconds, std::memory_order_relaxed);
                e.image_lo.store(image_lo, std::memory_order_relaxed);
                e.image_hi.store(image_hi, std::memory_order_relaxed);
                return 0;
            }
        }
        if (n >= kMaxModules) return -1;
        Entry &e = g_entries[n];
        memset(e.name, 0, sizeof e.name);
        memcpy(e.name, name, len);
        e.registered_ms = wyr_monotonic_ms();
        e.limit_seconds.store(limit_seconds, std::memory_order_relaxed);
        e.last_report_ms.store(0, std::memory_order_relaxed);
        e.image_lo.store(image_lo, std::memory_order_relaxed);
        e.image_hi.store(image_hi, std::memory_order_relaxed);
        g_count.store(n + 1, std::memory_order_release);
        return 0;
    } catch (...) {
        return -1;
    }
}

int keepalive_report(const void *caller) {
    const size_t n = g_count.load(std::memory_order_acquire);
    if (n == 0) return -1;
    const int64_t now = wyr_monotonic_ms();
    const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    bool stamped = false;
    if (at != 0) {
        for (size_t i = 0; i < n; ++i) {
            Entry &e = g_entries[i];
            if (at >= e.image_lo.load(std::memory_order_relaxed) &&
                at < e.image_hi.load(std::memory_order_relaxed)) {
                stamp(e, now);
                stamped = true;
            }
        }
    }
    // A caller whose image registered nothing (for instance a helper library reporting for its plug-in)
    // can only mean the one module there is.
    if (!stamped && n == 1) {
        stamp(g_entries[0], now);
        stamped = true;
    }
    return stamped ? 0 : -1;
}

}  // namespace wyr

// The return address must be taken in the exported function itself: it is the caller's code address.
extern "C" int reg_module(const char *name, int limit_seconds) {
    uintptr_t lo = 0, hi = 0;
    wyr::image_range_of(__builtin_return_address(0), &lo, &hi);
    return wyr::keepalive_register(name, limit_seconds, lo, hi);
}

extern "C" int update_module_time(void) {
    return wyr::keepalive_report(__builtin_return_address(0));
}

extern "C" int load_keepalive_resource(void) {
    return 0;  // the table is static: nothing to set up
}

extern "C" int64_t wyr_monotonic_ms(void) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // 0 means "never" in the table, so the clock starts above it.
    return ms > 0 ? ms : 1;
}

extern "C" int wyr_keepalive_list(wyr_module_state *out, int cap) {
    try {
        std::lock_guard<std::mutex> lock(registration_mutex());
        const size_t n = g_count.load(std::memory_order_relaxed);
        if (out != nullptr) {
            for (size_t i = 0; i < n && static_cast<int>(i) < cap; ++i) {
                const Entry &e = g_entries[i];
                wyr_module_state &m = out[i];
                memcpy(m.name, e.name, sizeof m.name);
                m.limit_seconds = e.limit_seconds.load(std::memory_order_relaxed);
                m.registered_ms = e.registered_ms;
                m.last_report_ms = e.last_report_ms.load(std::memory_order_relaxed);
            }
        }
        return static_cast<int>(n);
    } catch (...) {
        return -1;
    }
}
