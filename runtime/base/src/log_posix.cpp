// POSIX side of the log: the log file is a plain descriptor opened for appending, so each line reaches
// the file with one write() and the descriptor is never inherited by programs the agent starts.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base_internal.h"

namespace wyr {

OsFile os_log_open(const std::string &path, uint64_t *size) {
    // O_NOFOLLOW: a log path turned into a symbolic link must not make the agent append to another file.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return kNoFile;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kNoFile;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

bool os_log_write(OsFile f, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(static_cast<int>(f), data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void os_log_close(OsFile f) {
    if (f != kNoFile && f != STDERR_FILENO) close(static_cast<int>(f));
}

OsFile os_stderr() {
    return STDERR_FILENO;
}

bool os_log_rename(const std::string &from, const std::string &to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool os_log_remove(const std::string &path) {
    return unlink(path.c_str()) == 0;
}

uint32_t os_save_last_error() {
    return 0;  // errno is all there is
}

void os_restore_last_error(uint32_t) {}

}  // namespace wyr
