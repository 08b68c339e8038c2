// The failing functions of the POSIX table's entries, and the failing steps of os_file_replace, each made
// by failing one call of one system call: the Nth
// call of the entry fails (the calls before and after it go to the system), so that a case can tell the
// temporary file's sync from the folder's.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os_faults.h"

namespace {

using os_faults::fails_now;
using os_faults::fault;

using openat_fn = int (*)(int, const char *, int, mode_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using writev_fn = ssize_t (*)(int, const struct iovec *, int);
using int_fn = int (*)(int);
using renameat_fn = int (*)(int, const char *, int, const char *);

openat_fn g_openat;
write_fn g_write;
writev_fn g_writev;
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

ssize_t failing_writev(int fd, const struct iovec *iov, int count) {
    if (fails_now()) {
        errno = ENOSPC;
        return -1;
    }
    return g_writev(fd, iov, count);
}

// A full disk that takes only the first half of the first buffer.
ssize_t half_writev(int fd, const struct iovec *iov, int count) {
    if (!fails_now() || count < 1 || iov[0].iov_len < 2) return g_writev(fd, iov, count);
    struct iovec half = iov[0];
    half.iov_len /= 2;
    return g_writev(fd, &half, 1);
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

ReplaceFault os_faults::fail(const char *label, const char *call, int fail_at, int code, bool replaced) {
    const auto is = [&](const char *name) { return strcmp(call, name) == 0; };
    if (is("openat")) return fault(label, call, &g_openat, failing_openat, fail_at, code, replaced);
    if (is("write")) return fault(label, call, &g_write, failing_write, fail_at, code, replaced);
    if (is("writev")) return fault(label, call, &g_writev, failing_writev, fail_at, code, replaced);
    if (is("fdatasync")) return fault(label, call, &g_fdatasync, failing_fdatasync, fail_at, code, replaced);
    if (is("fsync")) return fault(label, call, &g_fsync, failing_fsync, fail_at, code, replaced);
    if (is("close")) return fault(label, call, &g_close, failing_close, fail_at, code, replaced);
    if (is("renameat")) return fault(label, call, &g_renameat, failing_renameat, fail_at, code, replaced);
    abort();  // a test names an entry that has no failing function here
}

ReplaceFault os_faults::fail_half(const char *label, const char *call, int fail_at, int code) {
    if (strcmp(call, "writev") != 0) abort();
    return fault(label, call, &g_writev, half_writev, fail_at, code);
}

std::vector<ReplaceFault> replace_faults() {
    using os_faults::fail;
    return {
        fail("the temporary file cannot be created", "openat", 1, -1),
        fail("the first write fails", "write", 1, -2),
        fail("a write fails after part of the data", "write", 3, -2),
        fail("the temporary file's sync fails", "fdatasync", 1, -3),
        fail("closing the temporary file reports an error", "close", 1, -2),
        fail("the rename fails", "renameat", 1, -4),
        fail("the folder's sync fails", "fsync", 1, -5, true),
    };
}
