// The failing steps of os_file_replace on POSIX, each made by failing one call of one system call: the Nth
// call of the entry fails (the calls before and after it go to the system), so that a case can tell the
// temporary file's sync from the folder's.

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include "os_faults.h"

namespace {

using os_faults::fails_now;
using os_faults::fault;

using openat_fn = int (*)(int, const char *, int, mode_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using int_fn = int (*)(int);
using renameat_fn = int (*)(int, const char *, int, const char *);

openat_fn g_openat;
write_fn g_write;
int_fn g_fdatasync;
int_fn g_fsync;
int_fn g_close;
renameat_fn g_renameat;

int failing_openat(int dir, const char *path, int flags, mode_t mode) {
    if (fails_now()) {
        errno = EACCES;
        return -1;
    }
    return g_openat(dir, path, flags, mode);
}

// One byte a call, so that a later failure leaves a partly written temporary file behind it.
ssize_t failing_write(int fd, const void *buf, size_t len) {
    if (fails_now()) {
        errno = ENOSPC;
        return -1;
    }
    return g_write(fd, buf, len > 0 ? 1 : 0);
}

int failing_fdatasync(int fd) {
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    return g_fdatasync(fd);
}

int failing_fsync(int fd) {
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    return g_fsync(fd);
}

// The descriptor is closed all the same, as close does when it reports a late write error.
int failing_close(int fd) {
    const int r = g_close(fd);
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    return r;
}

int failing_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (fails_now()) {
        errno = EXDEV;
        return -1;
    }
    return g_renameat(from_dir, from, to_dir, to);
}

}  // namespace

std::vector<ReplaceFault> replace_faults() {
    return {
        fault("the temporary file cannot be created", "openat", &g_openat, failing_openat, 1, -1, false),
        fault("the first write fails", "write", &g_write, failing_write, 1, -2, false),
        fault("a write fails after part of the data", "write", &g_write, failing_write, 3, -2, false),
        fault("the temporary file's sync fails", "fdatasync", &g_fdatasync, failing_fdatasync, 1, -3, false),
        fault("closing the temporary file reports an error", "close", &g_close, failing_close, 1, -2, false),
        fault("the rename fails", "renameat", &g_renameat, failing_renameat, 1, -4, false),
        fault("the folder's sync fails", "fsync", &g_fsync, failing_fsync, 1, -5, true),
    };
}
