// Joining an isolated thread on Windows, where its handle is the thread's HANDLE: waits for it, reads its
// exit code and closes the handle, as the plug-in's OS bindings would.

#include <windows.h>

#include "thread_join.h"

long long join_isolated_thread(void *handle) {
    HANDLE thread = static_cast<HANDLE>(handle);
    if (thread == nullptr || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    const BOOL ok = GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return ok ? static_cast<long long>(code) : -1;
}
