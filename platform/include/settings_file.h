/* The settings files of ROOT/etc (log.conf, upload.conf, module_switch.conf, asset_collection.conf) and the
 * secret files they name: one reader, one dialect, and one parser driven by each consumer's table of keys.
 *
 * The dialect. One `key = value` a line; blanks (space, tab, CR, FF, VT) around keys and values are
 * dropped; keys are taken in any case. A `#` at the start of a line, or after a blank, begins a comment
 * that runs to the line's end; a `#` inside a word (`url = https://h/p#x`, `name = a#1`) is part of the
 * value. Blank and comment lines are skipped. A line is named in messages by its number and key only,
 * never by what it holds: a settings file may be a link to any file of the host.
 *
 * A settings file is outside input: it is read only when its real location (links followed) lies inside
 * the real location of ROOT, so a ROOT/etc/upload.conf made a link to /etc/shadow is refused, while a link
 * that stays under ROOT is followed. The check is made on the opened file itself (/proc/self/fd on Linux,
 * GetFinalPathNameByHandleW on Windows), so a link swapped between a check and the open changes nothing.
 *
 * A secret file (a token, a password, a private key) is refused when others than its owner may read it:
 * on POSIX any read bit for group or others; on Windows a DACL that lets anyone but the owner, SYSTEM or
 * the Administrators read the file (or no DACL at all). */
#ifndef NOX_SETTINGS_FILE_H
#define NOX_SETTINGS_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "nox_file.h"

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

// How a settings file was read. kTooLarge and kUnreadable only come from read_settings_file.
enum class Opened { kOk, kMissing, kOutsideRoot, kNotRegular, kFailed, kTooLarge, kUnreadable };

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

#endif

// A file opened for reading; closed with the object.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile() { close(); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens `path` (UTF-8) as a regular file, links followed, without blocking (nox_file.h). With a
    // non-empty `root`, a file whose real location is not inside root's is refused (kOutsideRoot) and
    // closed again.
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
        const bool inside = root.empty() || fd_inside_root(static_cast<int>(file_.handle()), root, path);
#endif
        if (!inside) {
            close();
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
        const DWORD kReads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
        for (DWORD i = 0; ok && dacl != nullptr && i < dacl->AceCount; ++i) {
            void *ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            const ACE_HEADER *head = static_cast<const ACE_HEADER *>(ace);
            if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE) != 0)
                continue;
            const ACCESS_ALLOWED_ACE *allow = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
            if ((allow->Mask & kReads) == 0) continue;
            PSID sid = const_cast<DWORD *>(&allow->SidStart);
            if ((owner != nullptr && EqualSid(sid, owner)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
                IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
                continue;
            ok = false;
            *why = "its access list lets " + sid_name(sid) + " read it";
        }
        LocalFree(sd);
        return ok;
#else
        const unsigned mode = id_.mode;
        if ((mode & (S_IRGRP | S_IROTH)) == 0) return true;
        char octal[16];
        snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
        *why = std::string("it is readable by ") + ((mode & S_IROTH) != 0 ? "others" : "its group") +
               " (mode " + octal + ")";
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
        case Opened::kTooLarge:
            return "is larger than its limit";
        case Opened::kUnreadable:
            return "cannot be read";
        default:
            return "cannot be opened";
    }
}

// Reads the settings file `path` whole when it holds at most `max` bytes and its real location lies inside
// `root` (empty: anywhere). kOk with *out (and *id, when given, the identity of what was read), or why not.
inline Opened read_settings_file(const std::string &root, const std::string &path, size_t max,
                                 std::string *out, nox::FileId *id = nullptr) {
    out->clear();
    InputFile f;
    const Opened o = f.open(path, root);
    if (o != Opened::kOk) return o;
    if (id != nullptr) *id = f.id();
    if (f.size() > max) return Opened::kTooLarge;
    int err = 0;
    std::string text;
    const int r = f.read_all_of(max, &text, &err);
    if (r == -2) return Opened::kTooLarge;  // it grew past the limit while it was read
    if (r != 1) return Opened::kUnreadable;
    *out = std::move(text);
    return Opened::kOk;
}

// What a refused read says after the file's name, with the limit for a file that is too large.
inline std::string opened_why(Opened o, size_t max) {
    if (o != Opened::kTooLarge) return opened_text(o);
    char text[64];  // snprintf, not std::to_string: see fd_inside_root
    snprintf(text, sizeof text, "is larger than %llu bytes", static_cast<unsigned long long>(max));
    return text;
}

// ---- the dialect -------------------------------------------------------------------------------------

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// ASCII letters lowered, every other byte kept.
inline std::string lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// One line of a settings file that is neither blank nor a comment.
struct Line {
    int number = 0;          // from 1
    std::string text;        // without its comment, trimmed
    bool has_value = false;  // holds a '='; key and value are empty otherwise
    std::string key;         // trimmed, lower case
    std::string value;       // trimmed, as written
};

// The line without its comment: from a '#' at its start or after a blank.
inline std::string without_comment(const std::string &line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) return line.substr(0, i);
    }
    return line;
}

// Calls on_line(const Line &) for each line of `text` that is neither blank nor a comment, in order, until
// it answers false; answers whether every call answered true.
template <typename OnLine>
bool for_each_line(const std::string &text, OnLine &&on_line) {
    size_t from = 0;
    Line line;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        line.number++;
        line.text = trim(without_comment(text.substr(from, nl - from)));
        from = nl + 1;
        if (line.text.empty()) continue;
        const size_t eq = line.text.find('=');
        line.has_value = eq != std::string::npos;
        line.key = line.has_value ? lower(trim(line.text.substr(0, eq))) : std::string();
        line.value = line.has_value ? trim(line.text.substr(eq + 1)) : std::string();
        if (!on_line(static_cast<const Line &>(line))) return false;
    }
    return true;
}

// ---- keys as a table -----------------------------------------------------------------------------------

// One key a consumer takes, as a row of its table: the parse function fills the member from the line's
// value, within [min, max] where that means something; `wants` is the problem's words when parse says no
// more itself.
struct Key {
    const char *name;  // lower case
    bool (*parse)(const Line &line, const Key &key, void *member, void *context, std::string *why);
    uint64_t min;
    uint64_t max;
    void *(*member)(void *record);  // where in the record the value goes
    const char *wants;
};

// The accessor of a member, for a table's `member` slot: member<&Record::field>.
template <typename T>
struct member_of_traits;
template <typename C, typename T>
struct member_of_traits<T C::*> {
    using record = C;
};
template <auto M>
void *member(void *record) {
    using R = typename member_of_traits<decltype(M)>::record;
    return &(static_cast<R *>(record)->*M);
}

// What a line that cannot be used is.
struct Problem {
    enum Kind { kNoKeyValue, kUnknown, kTwice, kBadValue } kind;
    const Line *line;
    int first_line;   // kTwice: where the key stood first
    std::string why;  // kBadValue: what parse or the row's `wants` said
};

// Applies every line of `text` to `record` through the table `keys` (of `count` rows). A line that cannot
// be used goes to on_problem(const Problem &), which answers whether to go on: a key given again is told
// before its value is parsed, and parsed (the last one holds) when on_problem goes on. Answers whether
// every line was used.
template <typename OnProblem>
bool parse_settings_text(const std::string &text, const Key *keys, size_t count, void *record, void *context,
                         OnProblem &&on_problem) {
    std::string seen_keys;  // "\n"-separated "key=line" of the keys seen so far
    bool all = true;
    for_each_line(text, [&](const Line &line) {
        Problem p{Problem::kNoKeyValue, &line, 0, std::string()};
        const Key *key = nullptr;
        for (size_t i = 0; line.has_value && i < count; ++i) {
            if (line.key == keys[i].name) key = &keys[i];
        }
        if (!line.has_value) {
            all = false;
            return on_problem(static_cast<const Problem &>(p));
        }
        if (key == nullptr) {
            all = false;
            p.kind = Problem::kUnknown;
            return on_problem(static_cast<const Problem &>(p));
        }
        const std::string mark = "\n" + line.key + "=";
        const size_t at = seen_keys.find(mark);
        if (at != std::string::npos) {
            all = false;
            p.kind = Problem::kTwice;
            p.first_line = atoi(seen_keys.c_str() + at + mark.size());
            if (!on_problem(static_cast<const Problem &>(p))) return false;
        } else {
            char number[16];  // snprintf, not std::to_string: see fd_inside_root
            snprintf(number, sizeof number, "%d", line.number);
            seen_keys += mark + number;
        }
        if (!key->parse(line, *key, key->member(record), context, &p.why)) {
            all = false;
            p.kind = Problem::kBadValue;
            if (p.why.empty()) p.why = key->wants;
            return on_problem(static_cast<const Problem &>(p));
        }
        return true;
    });
    return all;
}

// ---- parse functions for common rows (platform/common/settings_file.cpp) -------------------------------

// A whole number with an optional binary suffix (K, M, G, KiB, MiB, GiB, in any case, blanks before it
// allowed), within [min, max]; a number that does not fit in 64 bits is no number, never a smaller one.
bool parse_size_value(const std::string &text, uint64_t min, uint64_t max, uint64_t *out);
// A row's parse: the value as a size (parse_size_value), or as digits only, in [key.min, key.max], into a
// uint64_t member.
bool parse_size_key(const Line &line, const Key &key, void *member, void *context, std::string *why);
bool parse_count_key(const Line &line, const Key &key, void *member, void *context, std::string *why);

// Whether a key the table does not know may be named in a message: a short word of letters, digits and
// '_' (what a mistyped key looks like); anything else may be the text of a file that is no settings file.
bool key_shown(const std::string &key);

}  // namespace nox_settings

#endif
