// The outbox's file work on Windows. Every folder from the agent root down and every file is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse point (a symbolic link, a junction, a
// mount point), so nothing written here lands outside the root; the files in them are worked on by
// outbox_os_common.cpp (each open refuses a reparse point too).

#include <windows.h>

#include <string.h>

#include <new>

#include "nox_dirs.h"
#include "nox_file.h"
#include "nox_siblings.h"
#include "nox_utf16.h"
#include "outbox_os.h"
#include "outbox_os_impl.h"

namespace upload {

struct Dir::Impl {
    std::wstring wpath;  // without a trailing separator
    std::string id;      // volume and file index when opened: a folder put in its place has another
    nox::FileDir dir;    // the same folder, as the file operations take it
};

namespace {

// Closes its handle at the end of the scope, so the refusals below need no cleanup of their own.
// release hands it to a longer-lived owner: open_file to its caller, AppendFile::open to impl_.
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

// Has to be called before another system call, CloseHandle included, can replace the thread's
// error code.
int last_error() {
    return static_cast<int>(GetLastError());
}

bool wide(const std::string &s, std::wstring *out) {
    return nox::to_utf16(s, out);
}

// Opens a folder itself (not what a reparse point names) and checks it is a plain folder.
bool check_dir(const std::wstring &wpath, const std::string &path, std::string *why, int *os_error) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Asking for attributes
    // alone, with full sharing, keeps out of the way of others who have the folder open.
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
    // Tested before the folder attribute, so that a link to a file is reported as a link and not
    // as something that is no folder.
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
    // Creating first leaves no gap between a test and the creation. ERROR_ALREADY_EXISTS also
    // comes when a file or a link has the name, so check_dir still has to look at what is there.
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
    // A file or a reparse point at the path gives "" as well, so gone() needs no test of its own
    // for them.
    if (!h.ok() || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::string();
    // The file index is unique only within one volume, hence the serial number in front of it.
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
}

}  // namespace

Dir::Dir() : impl_(new Impl) {}
Dir::~Dir() = default;

const nox::FileDir &Dir::file_dir() const {
    return impl_->dir;
}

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
    impl_->dir.path = path;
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
    impl_->dir.path = path;
    path_ = path;
    return true;
}

bool Dir::list_files(std::vector<std::string> *names, int *os_error,
                     std::vector<std::string> *foreign) const {
    names->clear();
    if (foreign != nullptr) foreign->clear();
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

bool Dir::gone() const {
    const std::string id = dir_id(impl_->wpath);
    // Whatever keeps the folder from being opened counts as gone, not only its removal.
    return id.empty() || id != impl_->id;
}

bool AppendFile::gone() const {
    if (!impl_->file.is_open()) return false;
    FILE_STANDARD_INFO info;
    return !GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(impl_->file.handle()), FileStandardInfo,
                                         &info, sizeof info) ||
           info.DeletePending || info.NumberOfLinks == 0;
}

DiskRefusal disk_refusal(int os_error) {
    constexpr int kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack
    if (os_error == ERROR_DISK_FULL || os_error == ERROR_HANDLE_DISK_FULL || os_error == kDiskQuotaExceeded)
        return DiskRefusal::kFull;
    if (os_error == ERROR_WRITE_PROTECT) return DiskRefusal::kReadOnly;
    return DiskRefusal::kNone;
}

std::string file_stamp(const std::string &path) {
    nox::FileId id;
    int e = 0;
    if (nox::file_stat(nullptr, path, true, &id, nullptr, &e) != 1) return std::string();
    return std::to_string(id.mtime_ns) + " " + std::to_string(id.size) + " " + std::to_string(id.ctime_ns);
}

namespace {

struct Start {
    void (*fn)();
    HMODULE self;
};

DWORD WINAPI thread_main(LPVOID arg) {
    // Copied to the stack because self is still needed after the block is freed. The last call
    // drops the module reference and ends the thread in one step, so nothing returns into code
    // that may be unmapped by then.
    const Start start = *static_cast<Start *>(arg);
    delete static_cast<Start *>(arg);
    start.fn();
    // The reference taken at the start keeps this code mapped up to here.
    FreeLibraryAndExitThread(start.self, 0);
}

}  // namespace

bool start_thread(void (*fn)(), Thread *t) {
    HMODULE self = nullptr;
    // An address inside this module identifies it, and the call adds a reference. It is taken
    // before the thread exists, so the thread never runs without it.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&thread_main),
                            &self))
        return false;
    Start *start = new (std::nothrow) Start{fn, self};
    HANDLE h = start != nullptr ? CreateThread(nullptr, 0, thread_main, start, 0, nullptr) : nullptr;
    // No thread took over start or the module reference, so both are given back here.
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
    // Waits without a limit, so fn has to be brought to its end by other means.
    WaitForSingleObject(static_cast<HANDLE>(t->handle), INFINITE);
    CloseHandle(static_cast<HANDLE>(t->handle));
    t->handle = nullptr;
}

bool join_at_unload() {
    // A thread needs the loader lock to finish, so waiting for it while holding that lock would
    // never end.
    return false;
}

}  // namespace upload
