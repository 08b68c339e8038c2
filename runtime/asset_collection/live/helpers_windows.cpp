/* The Windows collectors' text helpers. */
#include <windows.h>

#include <cstdio>
#include <ctime>

#include <set>

#include "windows_host.h"

namespace asset_collection {
namespace live {

/* ---- text --------------------------------------------------------------------------------------------- */

int64_t filetime_epoch(uint64_t filetime) {
    constexpr uint64_t kEpoch1970 = 116444736000000000ULL;  // 1970-01-01 in 100 ns steps since 1601
    // The subtraction is unsigned and would wrap to a huge value for earlier stamps.
    // 116444736010000000 is 10,000,000 steps past the epoch and gives 1; fractions of a second are
    // dropped.
    if (filetime <= kEpoch1970) return 0;
    return static_cast<int64_t>((filetime - kEpoch1970) / 10000000ULL);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        // Only A to Z change; the bytes of other UTF-8 letters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string leaf_name(std::string_view path) {
    const size_t sep = path.find_last_of("\\/");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string parent_folder(std::string_view path) {
    const size_t sep = path.find_last_of("\\/");
    if (sep == std::string_view::npos) return std::string();
    // The backslash stays for a drive root: "C:\Windows" gives "C:\", since a bare "C:" means the
    // current folder on that drive.
    if (sep == 2 && path[1] == ':') return std::string(path.substr(0, 3));  // "C:\"
    return std::string(path.substr(0, sep));
}

std::vector<MountPoint> mount_points(const std::vector<VolumeMounts> &volumes,
                                     const std::vector<std::string> &drive_letters) {
    std::vector<MountPoint> out;
    std::set<std::string> seen;  // lower-cased paths: C:\\ and c:\\ are one
    const auto add = [&](const std::string &path, const std::string &volume) {
        if (path.empty() || !seen.insert(lower_ascii(path)).second) return;
        out.push_back({path, volume});
    };
    for (const VolumeMounts &v : volumes) {
        for (const std::string &p : v.paths) {
            // Three characters with a colon second is a root such as "C:\". The loop below offers
            // these paths again, and `seen` drops the repeats.
            if (p.size() == 3 && p[1] == ':') add(p, v.volume);  // the drive letters first
        }
        for (const std::string &p : v.paths) add(p, v.volume);
    }
    // Letters that no volume listed still get an entry, with an empty volume name.
    for (const std::string &d : drive_letters) add(d, std::string());
    return out;
}

}  // namespace live
}  // namespace asset_collection
