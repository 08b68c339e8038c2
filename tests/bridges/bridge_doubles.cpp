// What the bridge tests put under the bridges: a loader that counts (and can delay) what it opens and
// closes on its way to the base library, and os_sleep_ms, which records the request and returns at once.

#include <chrono>
#include <thread>

#include "bridge_test_support.h"
#include "os.h"
#include "plugins/bridge_loader.h"
#include "wyrbase.h"

namespace bt {
namespace {

// Sleeps and opens without holding the lock, so several threads can be inside an open at the same
// time; the lock covers only the bookkeeping afterwards.
void *counting_open(const char *name) {
    LoadCounts &c = load_counts();
    const int delay = c.open_delay_ms.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    void *h = dll_open(name);
    std::lock_guard<std::mutex> lock(c.mu);
    ++c.opens_by_name[name];
    // A failed open is still counted by name, but leaves no handle to look up later.
    if (h != nullptr) c.open_handles[h] = name;
    return h;
}

void *counting_get_addr(void *handle, const char *symbol) {
    return dll_get_addr(handle, symbol);
}

// The entry is erased before the real close: once closed, the handle value may be given to a
// concurrent open, whose new entry a later erase would remove.
int counting_close(void *handle) {
    LoadCounts &c = load_counts();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        auto it = c.open_handles.find(handle);
        // A handle with no entry, such as one opened before the counts were last cleared, is
        // counted under "?" and so still reaches closes_total().
        ++c.closes_by_name[it != c.open_handles.end() ? it->second : std::string("?")];
        if (it != c.open_handles.end()) c.open_handles.erase(it);
    }
    return dll_close(handle);
}

const hs_module_loader kCounting = {counting_open, counting_get_addr, counting_close};

std::mutex g_sleep_mu;
std::vector<uint32_t> g_sleeps;

}  // namespace

// Uses find because operator[] would insert an entry; a name never opened gives 0.
int LoadCounts::opens(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = opens_by_name.find(name);
    return it == opens_by_name.end() ? 0 : it->second;
}

int LoadCounts::closes(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = closes_by_name.find(name);
    return it == closes_by_name.end() ? 0 : it->second;
}

int LoadCounts::opens_total() const {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto &kv : opens_by_name) n += kv.second;
    return n;
}

int LoadCounts::closes_total() const {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto &kv : closes_by_name) n += kv.second;
    return n;
}

LoadCounts &load_counts() {
    static LoadCounts counts;
    return counts;
}

// Also resets the open delay to 0, so a test sets open_delay_ms after this call.
void use_counting_loader(bool on) {
    LoadCounts &c = load_counts();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.opens_by_name.clear();
        c.closes_by_name.clear();
        c.open_handles.clear();
    }
    c.open_delay_ms.store(0);
    hs_bridges_set_loader(on ? &kCounting : nullptr);
}

std::vector<uint32_t> sleeps() {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    return g_sleeps;
}

void clear_sleeps() {
    std::lock_guard<std::mutex> lock(g_sleep_mu);
    g_sleeps.clear();
}

}  // namespace bt

// Has C linkage outside namespace bt, so that calls to the plain C name resolve to this double.
extern "C" void os_sleep_ms(uint32_t ms) {
    std::lock_guard<std::mutex> lock(bt::g_sleep_mu);
    bt::g_sleeps.push_back(ms);
}
