// The failing steps of os_file_replace on Windows, each made by failing one call of one entry of the
// system call table; the calls before and after it go to the system.

#include <windows.h>

#include <errno.h>
#include <stdio.h>

#include "os_faults.h"

namespace {

using os_faults::fails_now;
using os_faults::fault;

using wopen_fn = int (*)(const wchar_t *, int, int);
using fdopen_fn = FILE *(*)(int, const char *);
using fwrite_fn = size_t (*)(const void *, size_t, size_t, FILE *);
using file_fn = int (*)(FILE *);
using commit_fn = int (*)(int);
using move_fn = BOOL (*)(const wchar_t *, const wchar_t *, DWORD);

wopen_fn g_wopen;
fdopen_fn g_fdopen;
fwrite_fn g_fwrite;
file_fn g_fflush;
commit_fn g_commit;
file_fn g_fclose;
move_fn g_move;

int failing_wopen(const wchar_t *path, int flags, int mode) {
    if (fails_now()) {
        errno = EACCES;
        return -1;
    }
    return g_wopen(path, flags, mode);
}

FILE *failing_fdopen(int fd, const char *mode) {
    if (fails_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_fdopen(fd, mode);
}

size_t failing_fwrite(const void *data, size_t size, size_t count, FILE *f) {
    if (fails_now()) return 0;
    return g_fwrite(data, size, count, f);
}

int failing_fflush(FILE *f) {
    if (fails_now()) return EOF;
    return g_fflush(f);
}

int failing_commit(int fd) {
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    return g_commit(fd);
}

// The stream is closed all the same, as fclose does when its last flush fails.
int failing_fclose(FILE *f) {
    const int r = g_fclose(f);
    return fails_now() ? EOF : r;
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
        fault("the temporary file cannot be created", "_wopen", &g_wopen, failing_wopen, 1, -1),
        fault("the stream cannot be made", "_fdopen", &g_fdopen, failing_fdopen, 1, -1),
        fault("the write fails", "fwrite", &g_fwrite, failing_fwrite, 1, -2),
        fault("the flush fails", "fflush", &g_fflush, failing_fflush, 1, -2),
        fault("the commit to disk fails", "_commit", &g_commit, failing_commit, 1, -3),
        fault("closing the stream reports an error", "fclose", &g_fclose, failing_fclose, 1, -2),
        fault("the replace fails", "MoveFileExW", &g_move, failing_move, 1, -4),
    };
}
