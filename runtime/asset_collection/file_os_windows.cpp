/* File status and opening for reading on Windows. Both go through a handle: the status of the settings file
 * (last write time, size, volume and file index) is read from a handle that asks for attributes only, so no
 * other program's sharing mode can hide a change, and a document is opened as the platform opens files
 * (nox_file.h), checked to be a regular disk file and read through one handle, so what is checked is what
 * is read. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

#include "file_os.h"
#include "nox_file.h"
#include "nox_utf16.h"

namespace asset_collection {
namespace {

// FILETIME counts 100 ns steps from 1601-01-01; the status keeps nanoseconds since 1970-01-01.
constexpr int64_t kFiletimeEpoch1970 = 116444736000000000LL;

// The system's own text for an error code, with the code (texts differ by the system's language).
std::string error_text(DWORD err) {
    wchar_t *buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    size_t len = n;
    while (len > 0 &&
           (buf[len - 1] == L'\r' || buf[len - 1] == L'\n' || buf[len - 1] == L' ' || buf[len - 1] == L'.')) {
        --len;
    }
    std::string text;
    if (buf != nullptr) nox::to_utf8(std::wstring_view(buf, len), &text);
    if (buf != nullptr) LocalFree(buf);
    const std::string code = "error " + std::to_string(err);
    return text.empty() ? code : text + " (" + code + ")";
}

bool is_missing(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

FileStatus status_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info) {
    FileStatus out;
    out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(h) == FILE_TYPE_DISK;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                             info.ftLastWriteTime.dwLowDateTime);
    out.mtime_ns = (ticks - kFiletimeEpoch1970) * 100;
    return out;
}

// Opens `path` (links followed; folders too, so that they can be told apart) and reads its status.
FileResult open_with_status(const std::filesystem::path &path, DWORD access, HANDLE *out, FileStatus *st,
                            std::string *why) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (is_missing(err)) return FileResult::kNotFound;
        *why = error_text(err);
        return FileResult::kFailed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        *why = error_text(GetLastError());
        CloseHandle(h);
        return FileResult::kFailed;
    }
    *st = status_of(h, info);
    *out = h;
    return FileResult::kOk;
}

}  // namespace

FileResult stat_file(const std::filesystem::path &path, FileStatus *out, std::string *why) {
    HANDLE h = INVALID_HANDLE_VALUE;
    const FileResult r = open_with_status(path, FILE_READ_ATTRIBUTES, &h, out, why);
    if (r == FileResult::kOk) CloseHandle(h);
    return r;
}

FileResult open_regular_file(const std::filesystem::path &path, std::FILE **out, FileStatus *st,
                             std::string *why) {
    // Opened as the platform opens files (nox_file.h): a folder, pipe or device is refused.
    nox::File file;
    nox::FileId id;
    int err = 0;
    const nox::FileOpen r =
        file.open(nullptr, path.u8string(), nox::kFileRead | nox::kFileFollow, 0, &id, &err);
    if (r == nox::FileOpen::kMissing) return FileResult::kNotFound;
    if (r != nox::FileOpen::kOk) {
        *why = r == nox::FileOpen::kNotRegular ? "not a regular file" : error_text(static_cast<DWORD>(err));
        return FileResult::kFailed;
    }
    // From here the C runtime owns the handle: closing the descriptor or the stream closes it.
    const int fd = _open_osfhandle(file.handle(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        *why = "no file descriptor left";
        return FileResult::kFailed;
    }
    file.release();
    std::FILE *f = _fdopen(fd, "rb");
    if (f == nullptr) {
        *why = "no stream left";
        _close(fd);
        return FileResult::kFailed;
    }
    st->regular = id.regular;
    st->size = id.size;
    st->device = id.device;
    st->inode = id.inode;
    st->mtime_ns = id.mtime_ns;
    *out = f;
    return FileResult::kOk;
}

}  // namespace asset_collection
