// The failing steps of os_file_replace on Windows, each made by failing one call of one entry of the
// system call table; the calls before and after it go to the system.

#include <windows.h>

#include <errno.h>
#include <stdio.h>

#include "os_faults.h"

namespace {

using os_faults::fails_now;
using os_faults::fault;

using create_fn = HANDLE (*)(const wchar_t *, DWORD, DWORD, SECURITY_ATTRIBUTES *, DWORD, DWORD, HANDLE);
using write_fn = BOOL (*)(HANDLE, const void *, DWORD, DWORD *, OVERLAPPED *);
using handle_fn = BOOL (*)(HANDLE);
using move_fn = BOOL (*)(const wchar_t *, const wchar_t *, DWORD);

create_fn g_create;
write_fn g_write;
handle_fn g_flush;
handle_fn g_close;
move_fn g_move;

HANDLE failing_create(const wchar_t *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa, DWORD how,
                      DWORD flags, HANDLE templ) {
    if (fails_now()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return g_create(path, access, share, sa, how, flags, templ);
}

// One byte a call, so that a later failure leaves a partly written temporary file behind it.
BOOL failing_write(HANDLE h, const void *data, DWORD len, DWORD *done, OVERLAPPED *o) {
    if (fails_now()) {
        SetLastError(ERROR_DISK_FULL);
        *done = 0;
        return FALSE;
    }
    return g_write(h, data, len > 0 ? 1 : 0, done, o);
}

BOOL failing_flush(HANDLE h) {
    if (fails_now()) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return g_flush(h);
}

// The handle is closed all the same.
BOOL failing_close(HANDLE h) {
    const BOOL r = g_close(h);
    if (fails_now()) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return r;
}

BOOL failing_move(const wchar_t *from, const wchar_t *to, DWORD flags) {
    if (fails_now()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return g_move(from, to, flags);
}

}  // namespace

std::vector<ReplaceFault> replace_faults() {
    return {
        fault("the temporary file cannot be created", "CreateFileW", &g_create, failing_create, 1, -1),
        fault("the first write fails", "WriteFile", &g_write, failing_write, 1, -2),
        fault("a write fails after part of the data", "WriteFile", &g_write, failing_write, 3, -2),
        fault("the flush to disk fails", "FlushFileBuffers", &g_flush, failing_flush, 1, -3),
        fault("closing the temporary file reports an error", "CloseHandle", &g_close, failing_close, 1, -2),
        fault("the replace fails", "MoveFileExW", &g_move, failing_move, 1, -4),
    };
}
