/* The few file system calls the library needs that the C++ library does not offer portably: a file's
 * identity (for change detection) and opening a file for reading without blocking on special files.
 * Implemented once per OS (file_os_posix.cpp, file_os_windows.cpp). */
#ifndef AC_FILE_OS_H
#define AC_FILE_OS_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace asset_collection {

struct FileStatus {
    bool regular = false;
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;    // file index on Windows
    int64_t mtime_ns = 0;  // modification time, full resolution

    bool operator==(const FileStatus &o) const {
        return regular == o.regular && size == o.size && device == o.device && inode == o.inode &&
               mtime_ns == o.mtime_ns;
    }
    bool operator!=(const FileStatus &o) const { return !(*this == o); }
};

enum class FileResult { kOk, kNotFound, kFailed };

// Status of the file at `path` (links followed). On failed, *why tells the reason.
FileResult stat_file(const std::filesystem::path &path, FileStatus *out, std::string *why);

// Opens a regular file for binary reading and reports its status through the same handle. Anything that
// is not a regular file (a folder, a pipe, a device) fails without blocking. On ok *out is an open stream
// the caller closes with fclose.
FileResult open_regular_file(const std::filesystem::path &path, std::FILE **out, FileStatus *st,
                             std::string *why);

}  // namespace asset_collection

#endif
