// The failing functions of the Windows table's entries, and the failing steps of os_file_replace, each made
// by failing one call of one entry of the system call table; the calls before and after it go to the
// system.

#include <windows.h>

#include <stdlib.h>
#include <string.h>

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

// A full disk that takes only the first half of what it is given.
BOOL half_write(HANDLE h, const void *data, DWORD len, DWORD *done, OVERLAPPED *o) {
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

ReplaceFault os_faults::fail(const char *label, const char *call, int fail_at, int code, bool replaced) {
    const auto is = [&](const char *name) { return strcmp(call, name) == 0; };
    if (is("CreateFileW")) return fault(label, call, &g_create, failing_create, fail_at, code, replaced);
    if (is("WriteFile")) return fault(label, call, &g_write, failing_write, fail_at, code, replaced);
    if (is("FlushFileBuffers")) return fault(label, call, &g_flush, failing_flush, fail_at, code, replaced);
    if (is("CloseHandle")) return fault(label, call, &g_close, failing_close, fail_at, code, replaced);
    if (is("MoveFileExW")) return fault(label, call, &g_move, failing_move, fail_at, code, replaced);
    abort();  // a test names an entry that has no failing function here
}

ReplaceFault os_faults::fail_half(const char *label, const char *call, int fail_at, int code) {
    if (strcmp(call, "WriteFile") != 0) abort();
    return fault(label, call, &g_write, half_write, fail_at, code);
}

std::vector<ReplaceFault> replace_faults() {
    using os_faults::fail;
    return {
        fail("the temporary file cannot be created", "CreateFileW", 1, -1),
        fail("the first write fails", "WriteFile", 1, -2),
        fail("a write fails after part of the data", "WriteFile", 3, -2),
        fail("the flush to disk fails", "FlushFileBuffers", 1, -3),
        fail("closing the temporary file reports an error", "CloseHandle", 1, -2),
        fail("the replace fails", "MoveFileExW", 1, -4),
    };
}
