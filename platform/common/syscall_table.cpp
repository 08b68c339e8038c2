// os_set_syscall, os_get_syscall and os_next_syscall over the table of the OS's bindings (os_table).

#include "syscall_table.h"

#include <cstring>

namespace {

// Exact, case-sensitive match by linear scan; null for a null or unknown name. The result points
// into the live table, so callers can store to it or step to its neighbour.
nox_os::syscall_entry *find(const char *name) {
    size_t count = 0;
    nox_os::syscall_entry *table = nox_os::os_table(&count);
    if (name == nullptr) return nullptr;
    for (size_t i = 0; i < count; i++)
        if (strcmp(table[i].name, name) == 0) return &table[i];
    return nullptr;
}

}  // namespace

extern "C" int os_set_syscall(const char *name, os_syscall_ptr fn) {
    // A null name puts every entry back to the system's function; fn is then ignored.
    if (name == nullptr) {
        size_t count = 0;
        nox_os::syscall_entry *table = nox_os::os_table(&count);
        for (size_t i = 0; i < count; i++) table[i].current.store(table[i].system, std::memory_order_relaxed);
        return 0;
    }
    nox_os::syscall_entry *e = find(name);
    if (e == nullptr) return -1;
    // A null fn restores this one entry.
    e->current.store(fn != nullptr ? fn : e->system, std::memory_order_relaxed);
    return 0;
}

extern "C" os_syscall_ptr os_get_syscall(const char *name) {
    const nox_os::syscall_entry *e = find(name);
    return e != nullptr ? e->current.load(std::memory_order_relaxed) : nullptr;
}

// Walks the names in table order: null gives the first, each returned name gives the next.
extern "C" const char *os_next_syscall(const char *name) {
    size_t count = 0;
    const nox_os::syscall_entry *table = nox_os::os_table(&count);
    if (name == nullptr) return count > 0 ? table[0].name : nullptr;
    const nox_os::syscall_entry *e = find(name);
    // Tested before e[1] is read, since the last entry has no successor; an unknown name ends the
    // walk too.
    if (e == nullptr || e + 1 == table + count) return nullptr;
    return e[1].name;
}
