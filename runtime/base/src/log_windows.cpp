// Windows side of the log: the log file is opened for appending only (FILE_APPEND_DATA), so each line is
// one WriteFile at the end of the file; the handle is never inherited, and readers, writers and rotation
// by others (share read, write and delete) are not locked out.

#include <windows.h>

#include <string>

#include "base_internal.h"
#include "nox_dirs.h"
#include "nox_utf16.h"

namespace wyr {
namespace {

HANDLE handle_of(OsFile f) {
    return reinterpret_cast<HANDLE>(f);
}

}  // namespace

OsFile os_log_open(const std::string &path, uint64_t *size) {
    // The folder is walked from the agent root first: a folder below the root that is a link or junction
    // is refused (nox_dirs.h).
    std::string dir, name, why;
    nox::DirHandle d = nox::kNoDir;
    if (!nox::split_parent(path, &dir, &name) ||
        !nox::open_dir_below_root(agent_root(), dir, false, 0, &d, &why)) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return kNoFile;
    }
    std::wstring wide;
    if (!nox::to_utf16(path, &wide) || wide.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return kNoFile;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT: a log path turned into a symbolic link or junction is opened as
    // itself and refused below, so the agent never appends to another file. Null security attributes:
    // not inherited; the file takes its folder's inherited access rules.
    HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoFile;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(h);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return kNoFile;
    }
    *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return reinterpret_cast<OsFile>(h);
}

// What the system says of a write error, in lower case without the closing full stop ("there is not
// enough space on the disk"), or its number.
static std::string write_error_text(DWORD e) {
    char buf[256] = {0};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0,
                                   buf, sizeof buf, nullptr);
    std::string s(buf, n < sizeof buf ? n : 0);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    if (s.empty()) return "error " + std::to_string(e);
    if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

bool os_log_write(OsFile f, const char *data, size_t len, std::string *why) {
    if (f == kNoFile || f == 0) {
        if (why != nullptr) *why = "no file to write to";
        return false;
    }
    HANDLE h = handle_of(f);
    // The log file's size before the line, so that a line cut short (a full disk) is taken back whole:
    // the log holds whole lines or none. Standard error is left as it is.
    LARGE_INTEGER old_size;
    const bool can_cut = f != os_stderr() && GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &old_size);
    size_t done = 0;
    DWORD e = ERROR_SUCCESS;
    while (done < len) {
        const size_t left = len - done;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, data + done, chunk, &written, nullptr)) {
            e = GetLastError();
            break;
        }
        if (written == 0) break;
        done += written;
    }
    if (done == len) return true;
    if (why != nullptr) *why = e != ERROR_SUCCESS ? write_error_text(e) : "the write was cut short";
    if (can_cut && done > 0) {
        // The log handle may only append; a second handle of the same file cuts it back.
        HANDLE cut =
            ReOpenFile(h, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (cut != INVALID_HANDLE_VALUE) {
            if (SetFilePointerEx(cut, old_size, nullptr, FILE_BEGIN)) SetEndOfFile(cut);
            CloseHandle(cut);
        }
    }
    SetLastError(e);
    return false;
}

void os_log_close(OsFile f) {
    if (f == kNoFile || f == 0 || f == os_stderr()) return;
    CloseHandle(handle_of(f));
}

OsFile os_stderr() {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    // A program without a console has no standard error: null or an invalid handle.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return kNoFile;
    return reinterpret_cast<OsFile>(h);
}

bool os_log_rename(const std::string &from, const std::string &to) {
    std::wstring wfrom, wto;
    if (!nox::to_utf16(from, &wfrom) || !nox::to_utf16(to, &wto)) return false;
    // A link is moved as itself, never its target.
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool os_log_remove(const std::string &path) {
    std::wstring wide;
    return nox::to_utf16(path, &wide) && DeleteFileW(wide.c_str()) != 0;
}

uint32_t os_save_last_error() {
    return GetLastError();
}

void os_restore_last_error(uint32_t saved) {
    SetLastError(saved);
}

}  // namespace wyr
