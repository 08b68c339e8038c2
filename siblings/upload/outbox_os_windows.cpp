// The outbox's file work on Windows. Every folder from the agent root down and every file is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse point (a symbolic link, a junction, a
// mount point), so nothing written here lands outside the root. An append is one WriteFile of the line
// and its '\n' at the end of the file, then FlushFileBuffers; a failure cuts the file back.

#include <windows.h>

#include <string.h>

#include <new>

#include "nox_dirs.h"
#include "nox_siblings.h"
#include "nox_utf16.h"
#include "outbox_os.h"

namespace upload {

struct Dir::Impl {
    std::wstring wpath;  // without a trailing separator
    std::string id;      // volume and file index when opened: a folder put in its place has another
};

struct AppendFile::Impl {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Impl() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

namespace {

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

  private:
    HANDLE h_;
};

int last_error() {
    return static_cast<int>(GetLastError());
}

bool wide(const std::string &s, std::wstring *out) {
    return nox::to_utf16(s, out);
}

// Opens a folder itself (not what a reparse point names) and checks it is a plain folder.
bool check_dir(const std::wstring &wpath, const std::string &path, std::string *why, int *os_error) {
    Handle h(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) {
        *os_error = last_error();
        *why = "cannot open " + path;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
        *os_error = last_error();
        *why = "cannot read the attributes of " + path;
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *os_error = ERROR_CANT_ACCESS_FILE;
        *why =
            path +
            " is a link, junction or mount point (reparse point): refused (folders below the agent root are "
            "never followed)";
        return false;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *os_error = ERROR_DIRECTORY;
        *why = path + " is not a folder";
        return false;
    }
    return true;
}

bool open_dir_at(const std::wstring &wparent, const std::string &parent, const std::string &name,
                 std::wstring *wout, std::string *out, std::string *why, int *os_error) {
    std::wstring wname;
    if (!wide(name, &wname)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        *why = "the folder name " + name + " is not valid UTF-8";
        return false;
    }
    const std::wstring wpath = wparent + L"\\" + wname;
    const std::string path = parent + "/" + name;
    if (!CreateDirectoryW(wpath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *os_error = last_error();
        *why = "cannot create " + path;
        return false;
    }
    if (!check_dir(wpath, path, why, os_error)) return false;
    *wout = wpath;
    *out = path;
    return true;
}

// The volume serial number and file index of a folder, or "" when it cannot be opened as a plain folder.
std::string dir_id(const std::wstring &wpath) {
    Handle h(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.ok() || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::string();
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
}

// A file of the folder opened as itself; a reparse point or a non-disk file is refused.
HANDLE open_file(const std::wstring &wpath, DWORD access, DWORD share, DWORD disposition, int *os_error) {
    Handle h(CreateFileW(wpath.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) {
        *os_error = last_error();
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        *os_error = ERROR_CANT_ACCESS_FILE;
        return INVALID_HANDLE_VALUE;
    }
    return h.release();
}

bool write_all(HANDLE h, const char *data, size_t len) {
    while (len > 0) {
        const DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
        DWORD n = 0;
        if (!WriteFile(h, data, want, &n, nullptr) || n == 0) return false;
        data += n;
        len -= n;
    }
    return true;
}

// Reads into *out until it is full or the file ends, and cuts it to what was read; on a failed read, false
// with *out cleared and the error in *os_error.
bool fill(HANDLE h, std::string *out, int *os_error) {
    size_t got = 0;
    while (got < out->size()) {
        const size_t left = out->size() - got;
        const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!ReadFile(h, &(*out)[got], want, &n, nullptr)) {
            *os_error = last_error();
            out->clear();
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    out->resize(got);
    return true;
}

bool not_found(int e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

}  // namespace

Dir::Dir() : impl_(new Impl) {}
Dir::~Dir() = default;

bool Dir::is_open() const {
    return !impl_->wpath.empty();
}

bool Dir::open(const std::string &root, const std::string &rel, std::string *why, int *os_error) {
    // The agent's shared walk from the root (nox_dirs.h): a reparse point on the way is followed only when
    // it may be trusted, and the line says what was refused.
    std::string path = root;
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    for_each_part(rel, [&](const std::string &part) { return path += "/" + part, true; });
    std::wstring wpath;
    nox::DirHandle d = nox::kNoDir;
    if (!wide(path, &wpath) || !nox::open_dir_below_root(root, path, true, 0, &d, why)) {
        *os_error = ERROR_CANT_ACCESS_FILE;
        if (why->empty()) *why = "the agent root is not valid UTF-8";
        return false;
    }
    for (wchar_t &c : wpath) c = c == L'/' ? L'\\' : c;
    impl_->wpath = wpath;
    impl_->id = dir_id(wpath);
    path_ = path;
    return true;
}

bool Dir::open_child(const Dir &parent, const std::string &name, std::string *why, int *os_error) {
    std::wstring wpath;
    std::string path;
    if (!open_dir_at(parent.impl_->wpath, parent.path_, name, &wpath, &path, why, os_error)) return false;
    if (!nox::hold_dir_below_root(nox::kNoDir, path, 0, why)) {
        *os_error = ERROR_ACCESS_DENIED;
        return false;
    }
    impl_->wpath = wpath;
    impl_->id = dir_id(wpath);
    path_ = path;
    return true;
}

bool Dir::list_files(std::vector<std::string> *names, int *os_error) const {
    names->clear();
    WIN32_FIND_DATAW fd;
    const std::wstring pattern = impl_->wpath + L"\\*";
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) {
        *os_error = last_error();
        return *os_error == ERROR_FILE_NOT_FOUND;
    }
    do {
        if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::string name;
        if (nox::to_utf8(fd.cFileName, &name)) names->push_back(name);
    } while (FindNextFileW(f, &fd));
    const DWORD e = GetLastError();
    FindClose(f);
    if (e != ERROR_NO_MORE_FILES) {
        *os_error = static_cast<int>(e);
        return false;
    }
    return true;
}

int Dir::file_size(const std::string &name, uint64_t *size, int *os_error) const {
    std::wstring wname;
    if (!wide(name, &wname)) return -1;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW((impl_->wpath + L"\\" + wname).c_str(), GetFileExInfoStandard, &a)) {
        *os_error = last_error();
        return not_found(*os_error) ? 0 : -1;
    }
    if (a.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        *os_error = ERROR_CANT_ACCESS_FILE;
        return -1;
    }
    *size = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    return 1;
}

int Dir::read_at(const std::string &name, uint64_t offset, size_t max, std::string *out,
                 int *os_error) const {
    out->clear();
    std::wstring wname;
    if (!wide(name, &wname)) return -1;
    Handle h(open_file(impl_->wpath + L"\\" + wname, GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, os_error));
    if (!h.ok()) return not_found(*os_error) ? 0 : -1;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN)) {
        *os_error = last_error();
        return -1;
    }
    try {
        out->resize(max);
    } catch (...) {
        *os_error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    return fill(h.get(), out, os_error) ? 1 : -1;
}

bool Dir::replace_file(const std::string &name, const char *data, size_t len, bool durable,
                       int *os_error) const {
    std::wstring wname;
    if (!wide(name, &wname)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    const std::wstring target = impl_->wpath + L"\\" + wname;
    const std::wstring tmp = target + L".tmp";
    bool ok;
    {
        Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.ok()) {
            *os_error = last_error();
            return false;
        }
        ok = write_all(h.get(), data, len) && (!durable || FlushFileBuffers(h.get()));
        if (!ok) *os_error = last_error();
    }
    if (ok && !MoveFileExW(tmp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
        *os_error = last_error();
        ok = false;
    }
    if (!ok) DeleteFileW(tmp.c_str());
    return ok;
}

int Dir::rewrite_in_place(const std::string &name, const char *data, size_t len, int *os_error) const {
    std::wstring wname;
    if (!wide(name, &wname)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return -1;
    }
    Handle h(open_file(impl_->wpath + L"\\" + wname, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       OPEN_EXISTING, os_error));
    if (!h.ok()) return not_found(*os_error) ? 0 : -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) {
        *os_error = last_error();
        return -1;
    }
    if (static_cast<uint64_t>(size.QuadPart) != len) return 0;
    if (!write_all(h.get(), data, len) || !FlushFileBuffers(h.get())) {
        *os_error = last_error();
        return -1;
    }
    return 1;
}

bool Dir::remove_file(const std::string &name, int *os_error) const {
    std::wstring wname;
    if (!wide(name, &wname)) return false;
    if (DeleteFileW((impl_->wpath + L"\\" + wname).c_str())) return true;
    *os_error = last_error();
    return not_found(*os_error);
}

bool Dir::sync(int *) const {
    return true;  // NTFS makes a new or renamed name durable with its own journal
}

bool Dir::gone() const {
    const std::string id = dir_id(impl_->wpath);
    return id.empty() || id != impl_->id;
}

AppendFile::AppendFile() : impl_(new Impl) {}
AppendFile::~AppendFile() = default;

bool AppendFile::is_open() const {
    return impl_->h != INVALID_HANDLE_VALUE;
}

void AppendFile::close() {
    if (impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
    impl_->h = INVALID_HANDLE_VALUE;
    size_ = 0;
}

bool AppendFile::open(const Dir &dir, const std::string &name, std::string *why, int *os_error) {
    close();
    const std::string path = dir.path() + "/" + name;
    std::wstring wname;
    if (!wide(name, &wname)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        *why = "cannot open " + path;
        return false;
    }
    // Others may read (and the sender delete) the file while it is written; nobody else writes it.
    Handle h(open_file(dir.impl_->wpath + L"\\" + wname, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       OPEN_ALWAYS, os_error));
    if (!h.ok()) {
        *why = *os_error == ERROR_CANT_ACCESS_FILE ? path + " is a link or not a regular file: refused"
                                                   : "cannot open " + path;
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) {
        *os_error = last_error();
        *why = "cannot open " + path;
        return false;
    }
    impl_->h = h.release();
    size_ = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool AppendFile::gone() const {
    if (impl_->h == INVALID_HANDLE_VALUE) return false;
    FILE_STANDARD_INFO info;
    return !GetFileInformationByHandleEx(impl_->h, FileStandardInfo, &info, sizeof info) ||
           info.DeletePending || info.NumberOfLinks == 0;
}

int AppendFile::append_line(const char *text, uint32_t len, int *os_error) {
    if (impl_->h == INVALID_HANDLE_VALUE) {
        *os_error = ERROR_INVALID_HANDLE;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    if (len == 0xffffffffu) {  // the line with its '\n' would not fit one WriteFile
        *os_error = ERROR_INVALID_PARAMETER;
        return NOX_UPLOAD_WRITE_FAILED;
    }
    const DWORD want = len + 1;
    char *line = static_cast<char *>(malloc(want));
    if (line == nullptr) {
        *os_error = ERROR_NOT_ENOUGH_MEMORY;
        return NOX_UPLOAD_WRITE_FAILED;
    }
    memcpy(line, text, len);
    line[len] = '\n';
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size_);
    DWORD written = 0;
    int status = 0;
    if (!SetFilePointerEx(impl_->h, end, nullptr, FILE_BEGIN) ||
        !WriteFile(impl_->h, line, want, &written, nullptr) || written != want) {
        *os_error = last_error();
        // A short write that says nothing (a full disk under Wine): writing the rest once more tells why.
        DWORD more = 0;
        if (written > 0 && written < want &&
            !WriteFile(impl_->h, line + written, want - written, &more, nullptr))
            *os_error = last_error();
        if (*os_error == 0) *os_error = ERROR_WRITE_FAULT;
        status = NOX_UPLOAD_WRITE_FAILED;
    } else if (!FlushFileBuffers(impl_->h)) {
        *os_error = last_error();
        status = NOX_UPLOAD_SYNC_FAILED;
    }
    free(line);
    if (status != 0) {
        if (SetFilePointerEx(impl_->h, end, nullptr, FILE_BEGIN) && SetEndOfFile(impl_->h))
            FlushFileBuffers(impl_->h);
        return status;
    }
    size_ += want;
    return 0;
}

DiskRefusal disk_refusal(int os_error) {
    constexpr int kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack
    if (os_error == ERROR_DISK_FULL || os_error == ERROR_HANDLE_DISK_FULL || os_error == kDiskQuotaExceeded)
        return DiskRefusal::kFull;
    if (os_error == ERROR_WRITE_PROTECT) return DiskRefusal::kReadOnly;
    return DiskRefusal::kNone;
}

int read_small_file(const std::string &path, size_t max, std::string *out) {
    out->clear();
    std::wstring wpath;
    if (!wide(path, &wpath)) return -1;
    Handle h(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return not_found(last_error()) ? 0 : -1;
    LARGE_INTEGER size;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileSizeEx(h.get(), &size) ||
        static_cast<uint64_t>(size.QuadPart) > max)
        return -1;
    out->resize(static_cast<size_t>(size.QuadPart));
    int os_error = 0;
    return fill(h.get(), out, &os_error) ? 1 : -1;
}

std::string file_stamp(const std::string &path) {
    std::wstring wpath;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!wide(path, &wpath) || !GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &a))
        return std::string();
    return std::to_string(a.ftLastWriteTime.dwHighDateTime) + "." +
           std::to_string(a.ftLastWriteTime.dwLowDateTime) + " " + std::to_string(a.nFileSizeHigh) + "." +
           std::to_string(a.nFileSizeLow) + " " + std::to_string(a.ftCreationTime.dwLowDateTime);
}

namespace {

struct Start {
    void (*fn)();
    HMODULE self;
};

DWORD WINAPI thread_main(LPVOID arg) {
    const Start start = *static_cast<Start *>(arg);
    delete static_cast<Start *>(arg);
    start.fn();
    // The reference taken at the start keeps this code mapped up to here.
    FreeLibraryAndExitThread(start.self, 0);
}

}  // namespace

bool start_thread(void (*fn)(), Thread *t) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&thread_main),
                            &self))
        return false;
    Start *start = new (std::nothrow) Start{fn, self};
    HANDLE h = start != nullptr ? CreateThread(nullptr, 0, thread_main, start, 0, nullptr) : nullptr;
    if (h == nullptr) {
        delete start;
        FreeLibrary(self);
        return false;
    }
    t->handle = h;
    return true;
}

void join_thread(Thread *t) {
    if (t->handle == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(t->handle), INFINITE);
    CloseHandle(static_cast<HANDLE>(t->handle));
    t->handle = nullptr;
}

bool join_at_unload() {
    return false;
}

}  // namespace upload
