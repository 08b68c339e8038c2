// The outbox's failing steps on Windows, each the Nth call of one entry of the system call table; the
// calls before and after it go to the system.

#include <windows.h>

#include "nox_siblings.h"
#include "outbox_faults.h"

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
move_fn g_move;

HANDLE failing_create(const wchar_t *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa, DWORD how,
                      DWORD flags, HANDLE templ) {
    if (fails_now()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return g_create(path, access, share, sa, how, flags, templ);
}

BOOL failing_write(HANDLE h, const void *data, DWORD len, DWORD *done, OVERLAPPED *o) {
    if (fails_now()) {
        SetLastError(ERROR_DISK_FULL);
        *done = 0;
        return FALSE;
    }
    return g_write(h, data, len, done, o);
}

// A full disk that takes only the first half of the text: part of the line reaches the file.
BOOL short_write(HANDLE h, const void *data, DWORD len, DWORD *done, OVERLAPPED *o) {
    if (fails_now() && len > 1) return g_write(h, data, len / 2, done, o);
    return g_write(h, data, len, done, o);
}

BOOL failing_flush(HANDLE h) {
    if (fails_now()) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return g_flush(h);
}

BOOL failing_move(const wchar_t *from, const wchar_t *to, DWORD flags) {
    if (fails_now()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return g_move(from, to, flags);
}

}  // namespace

std::vector<ReplaceFault> append_faults() {
    return {
        fault("the write fails", "WriteFile", &g_write, failing_write, 1, NOX_UPLOAD_WRITE_FAILED),
        fault("the disk takes half of the line", "WriteFile", &g_write, short_write, 1,
              NOX_UPLOAD_WRITE_FAILED),
        fault("the flush to disk fails", "FlushFileBuffers", &g_flush, failing_flush, 1,
              NOX_UPLOAD_SYNC_FAILED),
    };
}

std::vector<ReplaceFault> position_faults() {
    return {
        fault("the temporary file cannot be created", "CreateFileW", &g_create, failing_create, 1, -1),
        fault("the write fails", "WriteFile", &g_write, failing_write, 1, -1),
        fault("the flush to disk fails", "FlushFileBuffers", &g_flush, failing_flush, 1, -1),
        fault("the replace fails", "MoveFileExW", &g_move, failing_move, 1, -1),
    };
}
