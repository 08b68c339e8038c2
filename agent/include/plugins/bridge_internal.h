// What the three bridge units share: the loader in use and the one first-use path that opens a sibling
// module and looks up an export in it. Each unit's log lines carry its own file name and line.
#ifndef HS_BRIDGE_INTERNAL_H
#define HS_BRIDGE_INTERNAL_H

#include <atomic>
#include <mutex>

#include "plugins/bridge_loader.h"
#include "wyrbase.h"

namespace hs_bridge {

// The bridges' status for a sibling that cannot be reached.
constexpr int kUnreachable = -100;

// The loader in use (the base library's unless a test set one). Only the slow, first-use paths call it.
const hs_module_loader &loader();

// What one bridge looks up, and the lines it logs when it cannot, both at `severity`. Each format is given
// the OS error code, which it may show with one %d.
struct target {
    const char *module;  // the sibling's file name, as dll_open takes it
    const char *symbol;  // the export looked up in it
    int severity;
    const char *module_failed;  // the module could not be opened
    const char *symbol_failed;  // the module has no such export
};

// The first-use path of every bridge, called under the bridge's lock: opens the module unless *handle
// already holds it open, and looks up the export. The address, or null with the failure logged as coming
// from file:line. A module whose export is missing is closed again and *handle cleared, unless
// `keep_module` (another export of it is cached and in use).
void *load_locked(void **handle, const target &what, bool keep_module, const char *file, int line);

// One sibling module as its bridges hold it: the lock of their first-use paths and the module's handle,
// which stays open once an export of it is cached.
struct module_hold {
    std::mutex mu;
    void *handle = nullptr;  // guarded by mu
};

// The cache slot of one export of a sibling (a function, or the address of its data): null until a lookup
// succeeded, then set for the life of the process. Any thread reads it with one acquire load; it is
// written only under its module's lock, so that threads that meet an empty slot at once open the module
// once. Failures are not cached: a sibling that appears later is found by the next call.
template <typename T>
class export_slot {
  public:
    // The cached address, else the export looked up now under m's lock: null, logged as coming from
    // file:line, when it cannot be reached. `sharer` is another slot of the same module: while it holds an
    // address, a failed lookup here leaves the module open.
    template <typename Sharer = export_slot>
    T get(module_hold &m, const target &what, const char *file, int line, const Sharer *sharer = nullptr) {
        T addr = slot_.load(std::memory_order_acquire);
        if (addr != nullptr) return addr;
        std::lock_guard<std::mutex> lock(m.mu);
        addr = slot_.load(std::memory_order_relaxed);
        if (addr != nullptr) return addr;  // another thread loaded it while this one waited
        const bool keep_module = sharer != nullptr && sharer->held_locked();
        addr = reinterpret_cast<T>(load_locked(&m.handle, what, keep_module, file, line));
        if (addr != nullptr) slot_.store(addr, std::memory_order_release);
        return addr;
    }

    // Under the module's lock.
    bool held_locked() const { return slot_.load(std::memory_order_relaxed) != nullptr; }
    void clear_locked() { slot_.store(nullptr, std::memory_order_release); }

  private:
    std::atomic<T> slot_{nullptr};
};

// A test reset of one module: its slots forgotten and the module closed, as before its first use.
template <typename... Slots>
void reset_module(module_hold &m, Slots &...slots) {
    std::lock_guard<std::mutex> lock(m.mu);
    (slots.clear_locked(), ...);
    if (m.handle != nullptr) loader().close(m.handle);
    m.handle = nullptr;
}

// The per-unit halves of hs_bridges_reset.
void reset_upload();
void reset_cap_process();
void reset_module_switch();

}  // namespace hs_bridge

#endif
