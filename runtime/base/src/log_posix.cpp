// POSIX side of the log: the log file is a plain descriptor opened for appending, so each line reaches
// the file with one write() and the descriptor is never inherited by programs the agent starts. Its
// folder is opened from the agent root without following links.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base_internal.h"
#include "nox_dirs.h"

namespace wyr {

namespace {

// The folder of a log path, opened from the agent root without following links (nox_dirs.h); -1 when
// refused, the reason logged by the caller's caller through autolog_init.
int open_parent(const std::string &path, std::string *name) {
    std::string dir;
    std::string why;
    nox::DirHandle d = nox::kNoDir;
    if (!nox::split_parent(path, &dir, name) ||
        !nox::open_dir_below_root(agent_root(), dir, false, 0, &d, &why)) {
        errno = ENOTDIR;
        return -1;
    }
    return static_cast<int>(d);
}

}  // namespace

OsFile os_log_open(const std::string &path, uint64_t *size) {
    std::string name;
    const int dir = open_parent(path, &name);
    if (dir < 0) return kNoFile;
    // O_NOFOLLOW: a log path turned into a symbolic link must not make the agent append to another file;
    // O_NONBLOCK: a FIFO put at its name is refused (no reader: ENXIO; else the type check), never waited on.
    const int fd =
        openat(dir, name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0640);
    close(dir);
    if (fd < 0) return kNoFile;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kNoFile;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

bool os_log_write(OsFile f, const char *data, size_t len, std::string *why) {
    const int fd = static_cast<int>(f);
    // The log file's size before the line, so that a line cut short (a full disk, a file size limit) is
    // taken back whole, as the outbox does: the log holds whole lines or none. Standard error is left as
    // it is: others may share it.
    struct stat st;
    const bool can_cut = fd != STDERR_FILENO && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t done = 0;
    int e = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == len) return true;
    if (why != nullptr) {
        *why = e != 0 ? strerror(e) : "the write was cut short";
        if (!why->empty()) (*why)[0] = static_cast<char>(tolower(static_cast<unsigned char>((*why)[0])));
    }
    if (can_cut && done > 0) {
        if (ftruncate(fd, st.st_size) != 0) {
            // Nothing more to do: the next line starts after the cut one.
        }
    }
    errno = e;
    return false;
}

void os_log_close(OsFile f) {
    if (f != kNoFile && f != STDERR_FILENO) close(static_cast<int>(f));
}

OsFile os_stderr() {
    return STDERR_FILENO;
}

// Rotation stays inside the one log folder: both names are taken in the folder opened from the root.
bool os_log_rename(const std::string &from, const std::string &to) {
    std::string from_name, to_dir, to_name;
    const int dir = open_parent(from, &from_name);
    if (dir < 0) return false;
    const bool ok = nox::split_parent(to, &to_dir, &to_name) &&
                    renameat(dir, from_name.c_str(), dir, to_name.c_str()) == 0;
    close(dir);
    return ok;
}

bool os_log_remove(const std::string &path) {
    std::string name;
    const int dir = open_parent(path, &name);
    if (dir < 0) return false;
    const bool ok = unlinkat(dir, name.c_str(), 0) == 0;
    close(dir);
    return ok;
}

uint32_t os_save_last_error() {
    return 0;  // errno is all there is
}

void os_restore_last_error(uint32_t) {}

}  // namespace wyr
