// Regular files on Windows (nox_file.h) and the system call table behind them (os_syscall.h). Opens are
// CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT unless asked to follow, then GetFileType and
// GetFileInformationByHandle on the new handle: a pipe, a device, a folder or a reparse point is refused.
// Replaces are a temp file made with CREATE_NEW, FlushFileBuffers and MoveFileExW with
// MOVEFILE_WRITE_THROUGH; NTFS journals the new name, so there is no folder to sync.

#include "nox_file.h"

#include <windows.h>

#include <tuple>

#include "nox_utf16.h"
#include "os_syscall.h"
#include "syscall_table.h"

// ---- module state: the system calls of the file operations ---------------------------------------------
// One entry per call (os_syscall.h). Tests swap entries through os_set_syscall while no file operation
// runs; every call reads its entry with one atomic load, from any thread.
namespace {

enum syscall_index {
    kCreateFileW,
    kGetFileType,
    kGetFileInformationByHandle,
    kGetFileAttributesExW,
    kReadFile,
    kWriteFile,
    kSetFilePointerEx,
    kSetEndOfFile,
    kFlushFileBuffers,
    kCloseHandle,
    kMoveFileExW,
    kDeleteFileW,
    kSyscallCount
};
using syscall_types = std::tuple<
    HANDLE (*)(const wchar_t *, DWORD, DWORD, SECURITY_ATTRIBUTES *, DWORD, DWORD, HANDLE), DWORD (*)(HANDLE),
    BOOL (*)(HANDLE, BY_HANDLE_FILE_INFORMATION *), BOOL (*)(const wchar_t *, GET_FILEEX_INFO_LEVELS, void *),
    BOOL (*)(HANDLE, void *, DWORD, DWORD *, OVERLAPPED *),
    BOOL (*)(HANDLE, const void *, DWORD, DWORD *, OVERLAPPED *),
    BOOL (*)(HANDLE, LARGE_INTEGER, LARGE_INTEGER *, DWORD), BOOL (*)(HANDLE), BOOL (*)(HANDLE),
    BOOL (*)(HANDLE), BOOL (*)(const wchar_t *, const wchar_t *, DWORD), BOOL (*)(const wchar_t *)>;
using table_t = nox_os::syscall_table<syscall_types>;
static_assert(table_t::kCount == kSyscallCount, "one type per entry");

// The table holds plain functions of fixed signatures; the API's own are WINAPI.
HANDLE system_create_file(const wchar_t *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa,
                          DWORD disposition, DWORD flags, HANDLE templ) {
    return CreateFileW(path, access, share, sa, disposition, flags, templ);
}
DWORD system_get_file_type(HANDLE h) {
    return GetFileType(h);
}
BOOL system_get_file_information(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) {
    return GetFileInformationByHandle(h, info);
}
BOOL system_get_file_attributes_ex(const wchar_t *path, GET_FILEEX_INFO_LEVELS level, void *out) {
    return GetFileAttributesExW(path, level, out);
}
BOOL system_read_file(HANDLE h, void *buf, DWORD want, DWORD *got, OVERLAPPED *o) {
    return ReadFile(h, buf, want, got, o);
}
BOOL system_write_file(HANDLE h, const void *buf, DWORD want, DWORD *done, OVERLAPPED *o) {
    return WriteFile(h, buf, want, done, o);
}
BOOL system_set_file_pointer(HANDLE h, LARGE_INTEGER to, LARGE_INTEGER *now, DWORD how) {
    return SetFilePointerEx(h, to, now, how);
}
BOOL system_set_end_of_file(HANDLE h) {
    return SetEndOfFile(h);
}
BOOL system_flush_file_buffers(HANDLE h) {
    return FlushFileBuffers(h);
}
BOOL system_close_handle(HANDLE h) {
    return CloseHandle(h);
}
BOOL system_move_file(const wchar_t *from, const wchar_t *to, DWORD flags) {
    return MoveFileExW(from, to, flags);
}
BOOL system_delete_file(const wchar_t *path) {
    return DeleteFileW(path);
}

// Made on first use, so that a file operation run while other libraries' statics are being initialised
// (a sibling's watcher started from its constructor) finds the table complete.
table_t &syscalls() {
    static table_t table = {{
        table_t::entry<kCreateFileW>("CreateFileW", system_create_file),
        table_t::entry<kGetFileType>("GetFileType", system_get_file_type),
        table_t::entry<kGetFileInformationByHandle>("GetFileInformationByHandle",
                                                    system_get_file_information),
        table_t::entry<kGetFileAttributesExW>("GetFileAttributesExW", system_get_file_attributes_ex),
        table_t::entry<kReadFile>("ReadFile", system_read_file),
        table_t::entry<kWriteFile>("WriteFile", system_write_file),
        table_t::entry<kSetFilePointerEx>("SetFilePointerEx", system_set_file_pointer),
        table_t::entry<kSetEndOfFile>("SetEndOfFile", system_set_end_of_file),
        table_t::entry<kFlushFileBuffers>("FlushFileBuffers", system_flush_file_buffers),
        table_t::entry<kCloseHandle>("CloseHandle", system_close_handle),
        table_t::entry<kMoveFileExW>("MoveFileExW", system_move_file),
        table_t::entry<kDeleteFileW>("DeleteFileW", system_delete_file),
    }};
    return table;
}

}  // namespace

nox_os::syscall_entry *nox_os::os_table(size_t *count) {
    *count = kSyscallCount;
    return syscalls().entries;
}

namespace nox {
namespace {

constexpr int64_t kFiletimeEpoch1970 = 116444736000000000LL;
constexpr DWORD kChunk = 0x40000000;  // the most one ReadFile or WriteFile is handed

int64_t ns_of(const FILETIME &t) {
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - kFiletimeEpoch1970) * 100;
}

void fill_id(const BY_HANDLE_FILE_INFORMATION &info, FileId *id) {
    id->regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    id->device = info.dwVolumeSerialNumber;
    id->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id->links = info.nNumberOfLinks;
    id->mtime_ns = ns_of(info.ftLastWriteTime);
    id->ctime_ns = ns_of(info.ftCreationTime);
    id->mode = 0;
    id->owner = 0;
    id->owner_is_me = true;
}

HANDLE handle_of(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

int last_error() {
    return static_cast<int>(GetLastError());
}

bool missing(int e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// The UTF-16 name of `name` in `dir` (null: a full path); false for a name that is not UTF-8.
bool wide_name(const FileDir *dir, const std::string &name, std::wstring *out) {
    const std::string full = dir == nullptr || dir->path.empty() ? name : dir->path + "\\" + name;
    if (!to_utf16(full, out) || out->empty()) return false;
    for (wchar_t &c : *out) c = c == L'/' ? L'\\' : c;
    return true;
}

}  // namespace

FileOpen File::open(const FileDir *dir, const std::string &name, unsigned flags, unsigned mode, FileId *id,
                    int *os_error) {
    (void)mode;  // a file made here takes the DACL its folder passes on
    close();
    created_ = false;
    std::wstring w;
    if (!wide_name(dir, name, &w)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return FileOpen::kFailed;
    }
    const bool write = (flags & kFileWrite) != 0;
    const DWORD access =
        (write ? GENERIC_WRITE : 0) | ((flags & kFileRead) != 0 || !write ? GENERIC_READ : 0);
    // Others may read (and delete) a file while it is written, and do anything while it is read.
    const DWORD share =
        write ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD attrs = FILE_ATTRIBUTE_NORMAL;
    if ((flags & kFileFollow) == 0) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h =
        syscalls().call<kCreateFileW>(w.c_str(), access, share, nullptr, OPEN_EXISTING, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE && missing(last_error()) && (flags & kFileCreate) != 0) {
        h = syscalls().call<kCreateFileW>(w.c_str(), access, share, nullptr, CREATE_NEW, attrs, nullptr);
        created_ = h != INVALID_HANDLE_VALUE;
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
            h = syscalls().call<kCreateFileW>(w.c_str(), access, share, nullptr, OPEN_EXISTING, attrs,
                                              nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        *os_error = last_error();
        if (missing(*os_error)) return FileOpen::kMissing;
        // A folder cannot be opened without backup semantics: tell it by its attributes.
        WIN32_FILE_ATTRIBUTE_DATA a;
        if (syscalls().call<kGetFileAttributesExW>(w.c_str(), GetFileExInfoStandard, &a) &&
            (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            SetLastError(static_cast<DWORD>(*os_error));
            return FileOpen::kNotRegular;
        }
        SetLastError(static_cast<DWORD>(*os_error));
        return FileOpen::kFailed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    FileOpen r = FileOpen::kOk;
    if (syscalls().call<kGetFileType>(h) != FILE_TYPE_DISK) {
        *os_error = ERROR_CANT_ACCESS_FILE;
        r = FileOpen::kNotRegular;
    } else if (!syscalls().call<kGetFileInformationByHandle>(h, &info)) {
        *os_error = last_error();
        r = FileOpen::kFailed;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *os_error = ERROR_CANT_ACCESS_FILE;
        r = FileOpen::kLink;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *os_error = ERROR_DIRECTORY;
        r = FileOpen::kNotRegular;
    }
    if (r != FileOpen::kOk) {
        syscalls().call<kCloseHandle>(h);
        SetLastError(static_cast<DWORD>(*os_error));
        return r;
    }
    if (id != nullptr) fill_id(info, id);
    h_ = reinterpret_cast<intptr_t>(h);
    return FileOpen::kOk;
}

void File::close() {
    if (h_ != kNone) syscalls().call<kCloseHandle>(handle_of(h_));
    h_ = kNone;
}

intptr_t File::release() {
    const intptr_t h = h_;
    h_ = kNone;
    return h;
}

bool File::identity(FileId *id, int *os_error) const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!syscalls().call<kGetFileInformationByHandle>(handle_of(h_), &info)) {
        *os_error = last_error();
        return false;
    }
    fill_id(info, id);
    return true;
}

bool File::read(void *buf, size_t cap, size_t *got, int *os_error) {
    *got = 0;
    char *p = static_cast<char *>(buf);
    while (*got < cap) {
        const size_t left = cap - *got;
        const DWORD want = left > kChunk ? kChunk : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!syscalls().call<kReadFile>(handle_of(h_), p + *got, want, &n, nullptr)) {
            *os_error = last_error();
            return false;
        }
        if (n == 0) break;
        *got += n;
    }
    return true;
}

bool File::read_at(uint64_t offset, void *buf, size_t cap, size_t *got, int *os_error) {
    *got = 0;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!syscalls().call<kSetFilePointerEx>(handle_of(h_), at, nullptr, DWORD{FILE_BEGIN})) {
        *os_error = last_error();
        return false;
    }
    return read(buf, cap, got, os_error);
}

bool File::write_all(const void *data, size_t len, int *os_error) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const DWORD want = len > kChunk ? kChunk : static_cast<DWORD>(len);
        DWORD n = 0;
        if (!syscalls().call<kWriteFile>(handle_of(h_), p, want, &n, nullptr) || n == 0) {
            *os_error = n == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : last_error();
            return false;
        }
        p += n;
        len -= n;
    }
    return true;
}

bool File::sync(int *os_error) {
    if (syscalls().call<kFlushFileBuffers>(handle_of(h_))) return true;
    *os_error = last_error();
    return false;
}

int File::append_durable(uint64_t at, const char *text, size_t len, char tail, int *os_error) {
    const HANDLE h = handle_of(h_);
    if (len >= kChunk) {  // the text with its tail would not fit one WriteFile
        *os_error = ERROR_INVALID_PARAMETER;
        return 1;
    }
    const DWORD want = static_cast<DWORD>(len) + 1;
    std::string line;
    try {
        line.reserve(want);
    } catch (...) {
        *os_error = ERROR_NOT_ENOUGH_MEMORY;
        return 1;
    }
    line.assign(text, len);
    line.push_back(tail);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(at);
    DWORD written = 0;
    int status = 0;
    SetLastError(ERROR_SUCCESS);
    if (!syscalls().call<kSetFilePointerEx>(h, end, nullptr, DWORD{FILE_BEGIN}) ||
        !syscalls().call<kWriteFile>(h, line.data(), want, &written, nullptr) || written != want) {
        *os_error = last_error();
        if (written > 0 && written < want) {
            // A short write that may say nothing (a full disk under Wine): writing the rest once more tells
            // why; one that still names no cause counts as a full disk.
            DWORD more = 0;
            SetLastError(ERROR_SUCCESS);
            if (!syscalls().call<kWriteFile>(h, line.data() + written, want - written, &more, nullptr))
                *os_error = last_error();
        }
        if (*os_error == ERROR_SUCCESS) *os_error = ERROR_DISK_FULL;
        status = 1;
    } else if (!syscalls().call<kFlushFileBuffers>(h)) {
        *os_error = last_error();
        status = 2;
    }
    if (status != 0 && syscalls().call<kSetFilePointerEx>(h, end, nullptr, DWORD{FILE_BEGIN}) &&
        syscalls().call<kSetEndOfFile>(h))
        syscalls().call<kFlushFileBuffers>(h);
    return status;
}

int file_replace(const FileDir &dir, const std::string &name, const void *data, size_t len, unsigned mode,
                 bool durable, int *os_error) {
    (void)mode;  // the temp file takes the DACL its folder passes on
    std::wstring target;
    if (!wide_name(&dir, name, &target)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return -1;
    }
    const std::wstring tmp = target + L".tmp";
    // A leftover of a killed save, or whatever else stands at the temp name, goes first (a link itself,
    // never what it names), so that the exclusive create below makes a fresh file of ours.
    syscalls().call<kDeleteFileW>(tmp.c_str());
    const HANDLE h =
        syscalls().call<kCreateFileW>(tmp.c_str(), DWORD{GENERIC_WRITE}, DWORD{0}, nullptr, DWORD{CREATE_NEW},
                                      DWORD{FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT}, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *os_error = last_error();
        return -1;
    }
    File f;
    f.h_ = reinterpret_cast<intptr_t>(h);
    int step = 0;
    if (!f.write_all(data, len, os_error)) {
        step = -2;
    } else if (durable && !f.sync(os_error)) {
        step = -3;
    }
    f.h_ = File::kNone;
    if (!syscalls().call<kCloseHandle>(h) && step == 0) {
        *os_error = last_error();
        step = -2;
    }
    const DWORD move = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (step == 0 && !syscalls().call<kMoveFileExW>(tmp.c_str(), target.c_str(), move)) {
        *os_error = last_error();
        step = -4;
    }
    if (step != 0) {
        syscalls().call<kDeleteFileW>(tmp.c_str());
        SetLastError(static_cast<DWORD>(*os_error));
    }
    return step;
}

int file_remove(const FileDir *dir, const std::string &name, int *os_error) {
    std::wstring w;
    if (!wide_name(dir, name, &w)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return -1;
    }
    if (syscalls().call<kDeleteFileW>(w.c_str())) return 1;
    *os_error = last_error();
    return missing(*os_error) ? 0 : -1;
}

int file_stat(const FileDir *dir, const std::string &name, bool follow, FileId *id, bool *is_link,
              int *os_error) {
    if (is_link != nullptr) *is_link = false;
    std::wstring w;
    if (!wide_name(dir, name, &w)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return -1;
    }
    // A handle for the attributes only (backup semantics, so that a folder opens too): no sharing mode of
    // another program keeps it out, and it gives the whole identity.
    DWORD attrs = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE h = syscalls().call<kCreateFileW>(
        w.c_str(), DWORD{FILE_READ_ATTRIBUTES}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        nullptr, DWORD{OPEN_EXISTING}, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *os_error = last_error();
        return missing(*os_error) ? 0 : -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = syscalls().call<kGetFileInformationByHandle>(h, &info) != FALSE;
    if (!ok) *os_error = last_error();
    syscalls().call<kCloseHandle>(h);
    if (!ok) return -1;
    if (is_link != nullptr) *is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    fill_id(info, id);
    return 1;
}

bool dir_sync(const FileDir &, int *) {
    return true;  // NTFS makes a new or renamed name durable with its own journal
}

}  // namespace nox
