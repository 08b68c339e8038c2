/* The checks made on an opened settings file or secret file, per OS (see settings_file.h): that its real
 * location lies inside the agent root, through the handle itself, and that nobody but its owner may read
 * it. Included where a file is opened this way (the settings reader, the upload plug-in's secret files);
 * it brings the OS's headers with it, which settings_file.h does not. */
#ifndef NOX_SETTINGS_INPUT_H
#define NOX_SETTINGS_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "nox_file.h"
#include "nox_identity.h"
#include "settings_file.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "nox_utf16.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nox_settings {

#ifdef _WIN32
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

#else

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

// The real location of the settings folder ROOT/etc when it is a link that may stand for a folder inside
// the root: one that root owns, to a folder that root owns, on a way from "/" where no folder may be
// written by anyone but root (a package's /opt/agent/etc -> /etc/agent, say). Empty otherwise, and for
// every other form of ROOT/etc, which the root's own check covers.
inline std::string linked_settings_dir(const std::string &root) {
    const std::string etc = root + "/etc";
    struct stat l;
    if (::lstat(etc.c_str(), &l) != 0 || !S_ISLNK(l.st_mode) || l.st_uid != 0) return std::string();
    const std::string real = real_path(etc);
    if (real.size() < 2 || real[0] != '/') return std::string();
    for (size_t end = 1;; end = real.find('/', end + 1)) {
        const std::string step = end == std::string::npos ? real : real.substr(0, end);
        struct stat st;
        if (::stat(step.empty() ? "/" : step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::string();
        if (end == std::string::npos) break;
    }
    return real;
}

#endif

// A file opened for reading; closed with the object.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile() { close(); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens `path` (UTF-8) as a regular file, links followed, without blocking (nox_file.h). With a
    // non-empty `root`, a file whose real location is not inside root's, nor (POSIX) inside the folder that
    // a root-owned link ROOT/etc names (linked_settings_dir), is refused (kOutsideRoot) and closed again.
    Opened open(const std::string &path, const std::string &root) {
        close();
        int err = 0;
        const nox::FileOpen r = file_.open(nullptr, path, nox::kFileRead | nox::kFileFollow, 0, &id_, &err);
        if (r == nox::FileOpen::kMissing) return Opened::kMissing;
        if (r == nox::FileOpen::kNotRegular) return Opened::kNotRegular;
        if (r != nox::FileOpen::kOk) return Opened::kFailed;
#ifdef _WIN32
        const bool inside =
            root.empty() || handle_inside_root(reinterpret_cast<HANDLE>(file_.handle()), root);
#else
        bool inside = root.empty() || fd_inside_root(static_cast<int>(file_.handle()), root, path);
        if (!inside) {
            const std::string linked = linked_settings_dir(root);
            inside = !linked.empty() && fd_inside_root(static_cast<int>(file_.handle()), linked, path);
        }
#endif
        if (!inside) {
            file_.close();  // its identity stays, so that a refused file is known again unchanged
            return Opened::kOutsideRoot;
        }
        return Opened::kOk;
    }

    // The identity of the open file, read through its handle at the open.
    const nox::FileId &id() const {
        return id_;
    }

    uint64_t size() const {
        return id_.size;
    }

    // Up to `cap` bytes into buf; *len what was read. False on a read error.
    bool read(char *buf, size_t cap, size_t *len) {
        int err = 0;
        return file_.read(buf, cap, len, &err);
    }

    // The whole file when it holds at most `max` bytes; false (and out cleared) otherwise.
    bool read_all(size_t max, std::string *out) {
        int err = 0;
        return file_.read_all(max, out, &err) == 1;
    }
    // The same, telling a file larger than `max` (-2) from a read error (-1).
    int read_all_of(size_t max, std::string *out, int *os_error) {
        return file_.read_all(max, out, os_error);
    }

    // Whether nobody but the file's owner (and, on Windows, SYSTEM and the Administrators) may read it;
    // otherwise false with *why saying who may.
    bool private_to_owner(std::string *why) const {
#ifdef _WIN32
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD e = GetSecurityInfo(reinterpret_cast<HANDLE>(file_.handle()), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                        nullptr, &dacl, nullptr, &sd);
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
        const char *readers = nox::mode_grants_others(nox::Trust::kSecretReader, id_.mode);
        if (readers == nullptr) return true;
        *why = std::string("it is readable by ") + readers + " (mode " + nox::mode_text(id_.mode) + ")";
        return false;
#endif
    }

    void close() {
        file_.close();
        id_ = nox::FileId();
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
    nox::File file_;
    nox::FileId id_;
};

}  // namespace nox_settings

#endif
