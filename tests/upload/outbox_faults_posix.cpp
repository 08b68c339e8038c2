// The outbox's failing steps on POSIX, each the Nth call of one system call; the calls before and after it
// go to the system.

#include <errno.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nox_siblings.h"
#include "outbox_faults.h"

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
renameat_fn g_renameat;

int failing_openat(int dir, const char *path, int flags, mode_t mode) {
    if (fails_now()) {
        errno = EACCES;
        return -1;
    }
    return g_openat(dir, path, flags, mode);
}

ssize_t failing_write(int fd, const void *buf, size_t len) {
    if (fails_now()) {
        errno = ENOSPC;
        return -1;
    }
    return g_write(fd, buf, len);
}

ssize_t failing_writev(int fd, const struct iovec *iov, int count) {
    if (fails_now()) {
        errno = ENOSPC;
        return -1;
    }
    return g_writev(fd, iov, count);
}

// A full disk that takes only the first half of the text: part of the line reaches the file.
ssize_t short_writev(int fd, const struct iovec *iov, int count) {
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

int failing_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (fails_now()) {
        errno = EIO;
        return -1;
    }
    return g_renameat(from_dir, from, to_dir, to);
}

}  // namespace

std::vector<ReplaceFault> append_faults() {
    return {
        fault("the write fails", "writev", &g_writev, failing_writev, 1, NOX_UPLOAD_WRITE_FAILED),
        fault("the disk takes half of the line", "writev", &g_writev, short_writev, 1,
              NOX_UPLOAD_WRITE_FAILED),
        fault("the sync fails", "fdatasync", &g_fdatasync, failing_fdatasync, 1, NOX_UPLOAD_SYNC_FAILED),
    };
}

std::vector<ReplaceFault> position_faults() {
    return {
        fault("the temporary file cannot be created", "openat", &g_openat, failing_openat, 1, -1),
        fault("the write fails", "write", &g_write, failing_write, 1, -1),
        fault("the temporary file's sync fails", "fdatasync", &g_fdatasync, failing_fdatasync, 1, -1),
        fault("the rename fails", "renameat", &g_renameat, failing_renameat, 1, -1),
        fault("the folder's sync fails", "fsync", &g_fsync, failing_fsync, 1, -1, true),
    };
}
