// The failing steps of os_file_replace on POSIX, each made by failing one call of one system call: the Nth
// call of the entry fails (the calls before and after it go to the system), so that a case can tell the
// temporary file's open or sync from the folder's.

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include "os_faults.h"

namespace {

using os_faults::fails_now;
using os_faults::fault;

using open_fn = int (*)(const char *, int, mode_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using int_fn = int (*)(int);
using rename_fn = int (*)(const char *, const char *);

open_fn g_open;
write_fn g_write;
int_fn g_fsync;
int_fn g_close;
rename_fn g_rename;

int failing_open(const char *path, int flags, mode_t mode) {
    if (fails_now()) {
        errno = EACCES;
        return -1;
    }
    return g_open(path, flags, mode);
}

// One byte a call, so that a later failure leaves a partly written temporary file behind it.
ssize_t failing_write(int fd, const void *buf, size_t len) {
    if (fails_now()) {
        errno = ENOSPC;
        return -1;
    }
    return g_write(fd, buf, len > 0 ? 1 : 0);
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

int failing_rename(const char *from, const char *to) {
    if (fails_now()) {
        errno = EXDEV;
        return -1;
    }
    return g_rename(from, to);
}

}  // namespace

std::vector<ReplaceFault> replace_faults() {
    return {
        fault("the temporary file cannot be created", "open", &g_open, failing_open, 1, -1, false),
        fault("the first write fails", "write", &g_write, failing_write, 1, -2, false),
        fault("a write fails after part of the data", "write", &g_write, failing_write, 3, -2, false),
        fault("the temporary file's sync fails", "fsync", &g_fsync, failing_fsync, 1, -3, false),
        fault("closing the temporary file reports an error", "close", &g_close, failing_close, 1, -2, false),
        fault("the rename fails", "rename", &g_rename, failing_rename, 1, -4, false),
        fault("the folder cannot be opened for its sync", "open", &g_open, failing_open, 2, -5, true),
        fault("the folder's sync fails", "fsync", &g_fsync, failing_fsync, 2, -5, true),
    };
}
