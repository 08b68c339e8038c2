/* File status and opening for reading on POSIX systems. Opening goes through open(2) with O_NONBLOCK so that
 * a pipe or device put where a document belongs cannot block the caller, and the status comes from the same
 * descriptor, so what is checked is what is read. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_os.h"

namespace asset_collection {
namespace {

// strerror_r comes in two forms (XSI returns int, GNU returns the text); the overload picks the one we got.
[[maybe_unused]] const char *error_text_of(int rc, const char *buf) {
    return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char *error_text_of(const char *text, const char *) {
    return text;
}

std::string errno_text(int err) {
    char buf[256] = {0};
    return error_text_of(strerror_r(err, buf, sizeof buf), buf);
}

FileStatus status_of(const struct stat &st) {
    FileStatus out;
    out.regular = S_ISREG(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return out;
}

}  // namespace

FileResult stat_file(const std::filesystem::path &path, FileStatus *out, std::string *why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return FileResult::kNotFound;
        *why = errno_text(err);
        return FileResult::kFailed;
    }
    *out = status_of(st);
    return FileResult::kOk;
}

FileResult open_regular_file(const std::filesystem::path &path, std::FILE **out, FileStatus *st,
                             std::string *why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return FileResult::kNotFound;
        *why = errno_text(err);
        return FileResult::kFailed;
    }
    struct stat raw;
    if (::fstat(fd, &raw) != 0) {
        *why = errno_text(errno);
        ::close(fd);
        return FileResult::kFailed;
    }
    if (!S_ISREG(raw.st_mode)) {
        *why = "not a regular file";
        ::close(fd);
        return FileResult::kFailed;
    }
    std::FILE *f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        *why = errno_text(errno);
        ::close(fd);
        return FileResult::kFailed;
    }
    *st = status_of(raw);
    *out = f;
    return FileResult::kOk;
}

}  // namespace asset_collection
