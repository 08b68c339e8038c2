// The table of system calls behind each OS's file operations (os_syscall.h): the entry record and the
// look-ups by name, the same on every OS. Each OS's bindings hold their own table, in the order of their
// own index, with the entries' types in a tuple of the same order.
#ifndef NOX_SYSCALL_TABLE_H
#define NOX_SYSCALL_TABLE_H

#include <atomic>
#include <cstddef>
#include <tuple>

#include "os_syscall.h"

namespace nox_os {

struct syscall_entry {
    const char *name;
    os_syscall_ptr system;                // the system's own
    std::atomic<os_syscall_ptr> current;  // what the file operations call
};

// A function as the table holds it.
template <typename Fn>
os_syscall_ptr generic_of(Fn fn) {
    return reinterpret_cast<os_syscall_ptr>(fn);
}

// One OS's table: entry I has the type of element I of Types.
template <typename Types>
struct syscall_table {
    static constexpr size_t kCount = std::tuple_size<Types>::value;
    syscall_entry entries[kCount];

    // Entry I with the system's function, checked against the entry's type.
    template <size_t I>
    static syscall_entry entry(const char *name, std::tuple_element_t<I, Types> system) {
        return {name, generic_of(system), {generic_of(system)}};
    }

    // Calls entry I's current function.
    template <size_t I, typename... Args>
    auto call(Args... args) const {
        const os_syscall_ptr fn = entries[I].current.load(std::memory_order_relaxed);
        return reinterpret_cast<std::tuple_element_t<I, Types>>(fn)(args...);
    }
};

// The OS's own table and its number of entries, defined by the OS's bindings; os_set_syscall,
// os_get_syscall and os_next_syscall (syscall_table.cpp) work on it.
syscall_entry *os_table(size_t *count);

}  // namespace nox_os

#endif
