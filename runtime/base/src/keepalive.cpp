// The liveness table the agent host watches: modules register by name with the longest silence they
// promise, then report. A report is matched to its module by the caller's library image, so a plug-in's
// update_module_time() needs no argument. One short mutex guards the table; reports arrive from any thread.

#include <string.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "base_internal.h"
#include "wyr_runtime.h"

namespace {

constexpr size_t kMaxModules = 256;
constexpr size_t kNameCap = sizeof(wyr_module_state{}.name);

struct Entry {
    wyr_module_state state;
    const void *image;  // load address of the library that registered the module; null if unknown
};

struct Table {
    std::mutex mu;
    std::vector<Entry> entries;
};

// Never destroyed: plug-ins may report from their own exit-time code.
Table &table() {
    static Table *t = new Table;
    return *t;
}

}  // namespace

namespace wyr {

int keepalive_register(const char *name, int limit_seconds, const void *image) {
    if (name == nullptr || name[0] == '\0' || limit_seconds <= 0) return -1;
    size_t len = 0;
    while (len < kNameCap && name[len] != '\0') ++len;
    if (len >= kNameCap) return -1;
    try {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        for (Entry &e : t.entries) {
            if (strcmp(e.state.name, name) == 0) {
                // A plug-in loaded again registers again: its new image takes over the reports.
                e.state.limit_seconds = limit_seconds;
                e.image = image;
                return 0;
            }
        }
        if (t.entries.size() >= kMaxModules) return -1;
        Entry e{};
        memcpy(e.state.name, name, len);
        e.state.limit_seconds = limit_seconds;
        e.state.registered_ms = wyr_monotonic_ms();
        e.image = image;
        t.entries.push_back(e);
        return 0;
    } catch (...) {
        return -1;
    }
}

int keepalive_report(const void *image) {
    const int64_t now = wyr_monotonic_ms();
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    bool stamped = false;
    if (image != nullptr) {
        for (Entry &e : t.entries) {
            if (e.image == image) {
                e.state.last_report_ms = now;
                stamped = true;
            }
        }
    }
    // A caller whose image registered nothing (for instance a helper library reporting for its plug-in)
    // can only mean the one module there is.
    if (!stamped && t.entries.size() == 1) {
        t.entries[0].state.last_report_ms = now;
        stamped = true;
    }
    return stamped ? 0 : -1;
}

}  // namespace wyr

extern "C" int load_keepalive_resource(void) {
    try {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        t.entries.reserve(16);
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int64_t wyr_monotonic_ms(void) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // 0 means "never" in the table, so the clock starts above it.
    return ms > 0 ? ms : 1;
}

extern "C" int wyr_keepalive_list(wyr_module_state *out, int cap) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    if (out != nullptr) {
        for (size_t i = 0; i < t.entries.size() && static_cast<int>(i) < cap; ++i)
            out[i] = t.entries[i].state;
    }
    return static_cast<int>(t.entries.size());
}
