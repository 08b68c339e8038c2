// Windows half of the isolated thread: a thread started with _beginthreadex (so the C runtime's per-thread
// state is set up for it), whose HANDLE is the handle and whose Windows thread id is the identifier. The
// handle's owner closes it or terminates the thread through the OS bindings; ky_ev never does.

#include <windows.h>

#include <errno.h>
#include <limits.h>
#include <process.h>
#include <stdint.h>

#include "ky_ev_internal.h"

namespace ky_ev {
namespace {

unsigned __stdcall windows_entry(void *start_record) {
    return run_isolated_thread(start_record);
}

}  // namespace

int os_start_thread(void **handle, size_t stack_size, void *start_record, uint32_t *thread_id) noexcept {
    if (stack_size > UINT_MAX) return ERANGE;
    unsigned id = 0;
    // A reservation, as a POSIX stack size is: pages are committed as the stack grows.
    const unsigned flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
    errno = 0;
    const uintptr_t thread =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_size), windows_entry, start_record, flags, &id);
    if (thread == 0) return errno != 0 ? errno : EAGAIN;
    static_assert(sizeof(DWORD) == sizeof(uint32_t), "a Windows thread id is 32-bit");
    *handle = reinterpret_cast<void *>(thread);
    *thread_id = static_cast<uint32_t>(id);
    return 0;
}

}  // namespace ky_ev
