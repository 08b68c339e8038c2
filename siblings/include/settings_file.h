/* Opening the settings files of ROOT/etc and the secret files they name, per OS.
 *
 * A settings file is outside input: it is read only when its real location (links followed) lies inside
 * the real location of ROOT, so a ROOT/etc/upload.conf made a link to /etc/shadow is refused, while a link
 * that stays under ROOT is followed. The check is made on the opened file itself (/proc/self/fd on Linux,
 * GetFinalPathNameByHandleW on Windows), so a link swapped between a check and the open changes nothing.
 *
 * A secret file (a token, a password, a private key) is refused when others than its owner may read it:
 * on POSIX any read bit for group or others; on Windows a DACL that lets anyone but the owner, SYSTEM or
 * the Administrators read the file (or no DACL at all): nox_identity.h's secret reader rule. */
#ifndef NOX_SETTINGS_FILE_H
#define NOX_SETTINGS_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "nox_identity.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
// clang-format on

#include "nox_utf16.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nox_settings {

enum class Opened { kOk, kMissing, kOutsideRoot, kNotRegular, kFailed };

#ifdef _WIN32
using NativeFile = HANDLE;
#define NOX_NO_FILE INVALID_HANDLE_VALUE

// The real path of an open file or folder, "\\?\"-less and with '\' separators; empty when unknown.
inline std::wstring final_path(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (int round = 0; round < 3; ++round) {
        const DWORD n = GetFinalPathNameByHandleW(h, &buf[0], static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::wstring();
        if (n < buf.size()) {
            buf.resize(n);
            if (buf.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + buf.substr(8);
            if (buf.compare(0, 4, L"\\\\?\\") == 0) return buf.substr(4);
            return buf;
        }
        buf.assign(n + 1, L'\0');
    }
    return std::wstring();
}

// Whether the open file lies inside the folder `root` (case-insensitive, as NTFS names compare).
inline bool handle_inside_root(HANDLE h, const std::string &root) {
    std::wstring wroot;
    if (!nox::to_utf16(root, &wroot)) return false;
    HANDLE r = CreateFileW(wroot.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (r == INVALID_HANDLE_VALUE) return false;
    std::wstring real_root = final_path(r);
    CloseHandle(r);
    const std::wstring real = final_path(h);
    if (real_root.empty() || real.empty()) return false;
    while (!real_root.empty() && (real_root.back() == L'\\' || real_root.back() == L'/'))
        real_root.pop_back();
    if (real.size() <= real_root.size() + 1 || real[real_root.size()] != L'\\') return false;
    return CompareStringOrdinal(real.c_str(), static_cast<int>(real_root.size()), real_root.c_str(),
                                static_cast<int>(real_root.size()), TRUE) == CSTR_EQUAL;
}

inline bool file_inside_root(FILE *f, const std::string &root, const std::string & /*path*/) {
    const intptr_t h = _get_osfhandle(_fileno(f));
    return h != -1 && handle_inside_root(reinterpret_cast<HANDLE>(h), root);
}
#else
using NativeFile = int;
#define NOX_NO_FILE (-1)

// The real path of the folder `root`; empty when it cannot be resolved.
inline std::string real_path(const std::string &path) {
    char *r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::string();
    std::string out(r);
    free(r);
    return out;
}

// Whether the open file lies inside the folder `root`. Linux names the file behind a descriptor in
// /proc/self/fd; without /proc the descriptor's device and inode are compared with what the resolved
// path of the name names.
inline bool fd_inside_root(int fd, const std::string &root, const std::string &path) {
    std::string real_root = real_path(root);
    if (real_root.empty()) return false;
    while (real_root.size() > 1 && real_root.back() == '/') real_root.pop_back();
    char buf[PATH_MAX + 1];
    // snprintf, not std::to_string: its digit table is a unique symbol that would keep a plug-in from
    // ever being unloaded.
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, PATH_MAX);
    std::string real;
    if (n > 0) {
        real.assign(buf, static_cast<size_t>(n));
    } else {
        real = real_path(path);
        struct stat a, b;
        if (real.empty() || fstat(fd, &a) != 0 || stat(real.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
            a.st_ino != b.st_ino)
            return false;
    }
    if (real_root == "/") return real.size() > 1 && real[0] == '/';
    return real.size() > real_root.size() + 1 && real.compare(0, real_root.size(), real_root) == 0 &&
           real[real_root.size()] == '/';
}

inline bool file_inside_root(FILE *f, const std::string &root, const std::string &path) {
    return fd_inside_root(fileno(f), root, path);
}
#endif

// A file opened for reading; closed with the object.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile() { close(); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens `path` (UTF-8) as a regular file. With a non-empty `root`, a file whose real location is not
    // inside root's is refused (kOutsideRoot) and closed again.
    Opened open(const std::string &path, const std::string &root) {
        close();
#ifdef _WIN32
        std::wstring wpath;
        if (!nox::to_utf16(path, &wpath)) return Opened::kFailed;
        h_ = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h_ == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Opened::kMissing
                                                                          : Opened::kFailed;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h_, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h_) != FILE_TYPE_DISK) {
            close();
            return Opened::kNotRegular;
        }
        size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (!root.empty() && !handle_inside_root(h_, root)) {
            close();
            return Opened::kOutsideRoot;
        }
#else
        h_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (h_ < 0) return errno == ENOENT || errno == ENOTDIR ? Opened::kMissing : Opened::kFailed;
        struct stat st;
        if (fstat(h_, &st) != 0 || !S_ISREG(st.st_mode)) {
            close();
            return Opened::kNotRegular;
        }
        size_ = static_cast<uint64_t>(st.st_size);
        mode_ = static_cast<unsigned>(st.st_mode & 07777);
        if (!root.empty() && !fd_inside_root(h_, root, path)) {
            close();
            return Opened::kOutsideRoot;
        }
#endif
        return Opened::kOk;
    }

    uint64_t size() const {
        return size_;
    }

    // Up to `cap` bytes into buf; *len what was read. False on a read error.
    bool read(char *buf, size_t cap, size_t *len) {
        *len = 0;
        while (*len < cap) {
#ifdef _WIN32
            DWORD n = 0;
            const DWORD want = cap - *len > 0x10000 ? 0x10000 : static_cast<DWORD>(cap - *len);
            if (!::ReadFile(h_, buf + *len, want, &n, nullptr)) return false;
#else
            const ssize_t n = ::read(h_, buf + *len, cap - *len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
#endif
            if (n == 0) break;
            *len += static_cast<size_t>(n);
        }
        return true;
    }

    // The whole file when it holds at most `max` bytes; false (and out cleared) otherwise.
    bool read_all(size_t max, std::string *out) {
        out->assign(max + 1, '\0');
        size_t len = 0;
        const bool ok = read(&(*out)[0], max + 1, &len) && len <= max;
        out->resize(ok ? len : 0);
        return ok;
    }

    // Whether nobody but the file's owner (and, on Windows, SYSTEM and the Administrators) may read it;
    // otherwise false with *why saying who may.
    bool private_to_owner(std::string *why) const {
#ifdef _WIN32
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD e =
            GetSecurityInfo(h_, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd);
        if (e != ERROR_SUCCESS) {
            *why = "its access list cannot be read (error " + std::to_string(e) + ")";
            return false;
        }
        bool ok = true;
        if (dacl == nullptr) {
            ok = false;
            *why = "it has no access list: everyone may read it";
        }
        std::string who;
        const void *reader = nullptr;
        if (ok && nox::dacl_grants_others(dacl, nox::Trust::kSecretReader, nullptr, owner, nox::kReadRights,
                                          &who, &reader)) {
            ok = false;
            *why = "its access list lets " + sid_name(const_cast<void *>(reader)) + " read it";
        }
        LocalFree(sd);
        return ok;
#else
        const char *readers = nox::mode_grants_others(nox::Trust::kSecretReader, mode_);
        if (readers == nullptr) return true;
        *why = std::string("it is readable by ") + readers + " (mode " + nox::mode_text(mode_) + ")";
        return false;
#endif
    }

    void close() {
#ifdef _WIN32
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#else
        if (h_ >= 0) ::close(h_);
#endif
        h_ = NOX_NO_FILE;
    }

  private:
#ifdef _WIN32
    // "DOMAIN\name" of an account, else its S-1-... form.
    static std::string sid_name(PSID sid) {
        wchar_t name[256], domain[256];
        DWORD nn = 256, dn = 256;
        SID_NAME_USE use;
        std::string out;
        if (LookupAccountSidW(nullptr, sid, name, &nn, domain, &dn, &use)) {
            std::wstring w = dn > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
            if (nox::to_utf8(w, &out)) return out;
        }
        wchar_t *text = nullptr;
        if (ConvertSidToStringSidW(sid, &text)) {
            nox::to_utf8(text, &out);
            LocalFree(text);
        }
        return out.empty() ? std::string("another account") : out;
    }
#endif
    NativeFile h_ = NOX_NO_FILE;
    uint64_t size_ = 0;
    unsigned mode_ = 0;
};

// What a refused open says, after the file's name.
inline const char *opened_text(Opened o) {
    switch (o) {
        case Opened::kOk:
            return "is read";
        case Opened::kMissing:
            return "does not exist";
        case Opened::kOutsideRoot:
            return "leads out of the agent root (a link to a file elsewhere): refused";
        case Opened::kNotRegular:
            return "is not a regular file";
        default:
            return "cannot be opened";
    }
}

}  // namespace nox_settings

#endif
