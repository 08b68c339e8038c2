/* The host view of the configuration readers on Windows: host paths "/C/dir/file" stand for C:\dir\file and
 * are read at ROOT\C\dir\file under a host root. Files are read through one handle checked to be a regular
 * disk file. Paths are resolved by their text: ".." is taken back against the path itself and never climbs
 * above the drive, so a path cannot leave the host root. */
#include <windows.h>

#include <algorithm>
#include <memory>

#include "host_view.h"
#include "nox_utf16.h"

namespace asset_collection {
namespace live {
namespace {

// Answers questions about host files by turning the host path into a Windows path and passing it
// to the wide Win32 calls. Each file operation goes through at(), where an empty string means the
// path was refused, so that is tested before the conversion to UTF-16. at() and resolve() share
// the same steps: is_host_form checks the shape, components_of normalises the rest, and drive_of
// relies on the first having passed. Failures are reported as false, an empty list or
// INVALID_FILE_ATTRIBUTES.
struct FindCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "/C", "/C/..." with a drive letter as the first component.
bool is_host_form(std::string_view abs) {
    // "/C" is accepted without looking at abs[2]; "/Cx" is refused, and so is "//srv/share", whose
    // second character is no letter.
    return abs.size() >= 2 && abs[0] == '/' && is_drive_letter(abs[1]) && (abs.size() == 2 || abs[2] == '/');
}

DWORD attributes_of(const std::string &path) {
    std::wstring w;
    // An unusable path gives the same answer as a missing file, so callers can pass the result of
    // at() straight in.
    if (path.empty() || !nox::to_utf16(path, &w)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(w.c_str());
}

}  // namespace

std::string host_path_form(std::string_view config_path) {
    std::string out(config_path);
    std::replace(out.begin(), out.end(), '\\', '/');
    // Only a drive followed by a slash or by nothing is rewritten: "c:/x" becomes "/c/x" and "C:"
    // becomes "/C", while the drive-relative "C:x" stays as it is and is_host_form later refuses
    // it.
    if (out.size() >= 2 && is_drive_letter(out[0]) && out[1] == ':' && (out.size() == 2 || out[2] == '/'))
        out = "/" + std::string(1, out[0]) + out.substr(2);
    return out;
}

// The components of a host path after its drive, with "." dropped and ".." taken back; false when ".."
// would climb above the drive's root.
static bool components_of(std::string_view abs, std::vector<std::string_view> *out) {
    // Index 3 is just past "/C/", so a bare "/C" never enters the loop. In "/C/a/../b", "a" is
    // pushed, ".." pops it and "b" remains; "/C/../x" has nothing to pop and fails. The parts are
    // views into abs, which must outlive them.
    for (size_t i = 3; i <= abs.size(); ++i) {
        const size_t end = std::min(abs.find('/', i), abs.size());
        const std::string_view part = abs.substr(i, end - i);
        if (part == "..") {
            if (out->empty()) return false;
            out->pop_back();
        } else if (!part.empty() && part != ".") {
            out->push_back(part);
        }
        i = end;
    }
    return true;
}

static char drive_of(std::string_view abs) {
    return static_cast<char>(abs[1] >= 'a' ? abs[1] - 'a' + 'A' : abs[1]);
}

std::string HostView::at(std::string_view abs) const {
    std::vector<std::string_view> parts;
    if (!is_host_form(abs) || !components_of(abs, &parts)) return std::string();
    std::string rel;
    for (const std::string_view p : parts) {
        rel += '\\';
        rel.append(p);
    }
    // A bare drive needs its backslash, because "C:" alone means the current folder on that drive.
    // With root "D:\img", "/c/a/./b" gives "D:\img\C\a\b".
    if (root_.empty()) return std::string(1, drive_of(abs)) + ":" + (rel.empty() ? "\\" : rel);
    return root_ + "\\" + drive_of(abs) + rel;
}

bool HostView::read(std::string_view abs, std::string *out, size_t limit, bool *too_large) const {
    std::wstring w;
    const std::string path = at(abs);
    if (path.empty() || !nox::to_utf16(path, &w)) return false;
    const HANDLE h =
        CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::unique_ptr<void, HandleCloser> file(h);
    LARGE_INTEGER size;
    // Type and size are asked of the open handle, so they describe the very file that is read even
    // if the path is replaced meanwhile.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart < 0) return false;
    if (static_cast<uint64_t>(size.QuadPart) > limit) {
        // Set only here and never cleared, so the caller must start it at false.
        if (too_large != nullptr) *too_large = true;
        return false;
    }
    out->assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t got = 0;
    while (got < out->size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - got, 1u << 20));
        if (!ReadFile(h, &(*out)[got], want, &n, nullptr)) return false;
        // The file shrank after its size was taken; the resize below drops the unread zero bytes.
        // Growth past the first size is not read.
        if (n == 0) break;
        got += n;
    }
    out->resize(got);
    return true;
}

std::vector<std::string> HostView::list(std::string_view abs) const {
    std::vector<std::string> names;
    std::wstring w;
    const std::string path = at(abs);
    // at() ends in a backslash for a bare drive of the real root, where a second one must not be
    // added.
    if (path.empty() || !nox::to_utf16(path + (path.back() == '\\' ? "*" : "\\*"), &w)) return names;
    WIN32_FIND_DATAW d;
    const HANDLE h = FindFirstFileExW(w.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return names;
    std::unique_ptr<void, FindCloser> find(h);
    do {
        std::string name;
        // In this do-while, continue still runs FindNextFileW, so a skipped name does not stall
        // the loop.
        if (!nox::to_utf8(d.cFileName, &name) || name == "." || name == "..") continue;
        names.push_back(std::move(name));
    } while (FindNextFileW(h, &d));
    return names;
}

bool HostView::is_dir(std::string_view abs) const {
    const DWORD a = attributes_of(at(abs));
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out first.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool HostView::is_file(std::string_view abs) const {
    const DWORD a = attributes_of(at(abs));
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HostView::mtime(std::string_view abs, int64_t *epoch_seconds) const {
    std::wstring w;
    const std::string path = at(abs);
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (path.empty() || !nox::to_utf16(path, &w) ||
        !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d))
        return false;
    const uint64_t ft =
        (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns units from 1601, and this is 1970 on that scale. A value 15000000
    // above it gives 1 second; earlier times give 0, as the unsigned subtraction would wrap.
    constexpr uint64_t kEpoch1970 = 116444736000000000ULL;
    *epoch_seconds = ft > kEpoch1970 ? static_cast<int64_t>((ft - kEpoch1970) / 10000000ULL) : 0;
    return true;
}

bool HostView::resolve(std::string_view abs, std::string *host_path) const {
    std::vector<std::string_view> parts;
    if (!is_host_form(abs) || !components_of(abs, &parts) ||
        attributes_of(at(abs)) == INVALID_FILE_ATTRIBUTES)
        return false;
    // The path is rebuilt from its parts without following links: "/c//a/./b/" becomes "/C/a/b".
    // Only the drive's case is normalised.
    std::string out = "/" + std::string(1, drive_of(abs));
    for (const std::string_view p : parts) {
        out += '/';
        out.append(p);
    }
    *host_path = std::move(out);
    return true;
}

}  // namespace live
}  // namespace asset_collection
