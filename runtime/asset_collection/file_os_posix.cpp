/* File status and opening for reading on POSIX systems. Opening is the platform's (nox_file.h): it never
 * blocks, so a pipe or device put where a document belongs cannot stall the caller, and the status comes
 * from the same descriptor, so what is checked is what is read. */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_os.h"
#include "nox_file.h"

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
    nox::File file;
    nox::FileId id;
    int err = 0;
    const nox::FileOpen r =
        file.open(nullptr, path.string(), nox::kFileRead | nox::kFileFollow, 0, &id, &err);
    if (r == nox::FileOpen::kMissing) return FileResult::kNotFound;
    if (r != nox::FileOpen::kOk) {
        *why = r == nox::FileOpen::kNotRegular ? "not a regular file" : errno_text(err);
        return FileResult::kFailed;
    }
    std::FILE *f = ::fdopen(static_cast<int>(file.handle()), "rb");
    if (f == nullptr) {
        *why = errno_text(errno);
        return FileResult::kFailed;
    }
    file.release();  // the stream owns the descriptor now
    st->regular = id.regular;
    st->size = id.size;
    st->device = id.device;
    st->inode = id.inode;
    st->mtime_ns = id.mtime_ns;
    *out = f;
    return FileResult::kOk;
}

}  // namespace asset_collection
