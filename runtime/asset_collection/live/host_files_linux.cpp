/* The host view, text helpers and local account tables of the Linux collectors. Files are opened as the
 * platform opens them (nox_file.h): without blocking and checked to be regular through the same
 * descriptor, so that a fifo or device placed where a system file belongs cannot stall a collection. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "linux_host.h"
#include "nox_file.h"

namespace asset_collection {
namespace live {

// Plain concatenation: `abs` has to begin with '/', and an empty root_ leaves it as the real path.
// Links and ".." are not looked at here; resolve() does that.
std::string HostView::at(std::string_view abs) const {
    return root_ + std::string(abs);
}

bool HostView::read(std::string_view abs, std::string *out, size_t limit, bool *too_large) const {
    nox::File f;
    nox::FileId id;
    int err = 0;
    if (f.open(nullptr, at(abs), nox::kFileRead | nox::kFileFollow, 0, &id, &err) != nox::FileOpen::kOk)
        return false;
    // /proc files tell no size: they are read on up to the limit. A read error is ESRCH when a process went
    // away under its /proc file, for one.
    const int r = id.size > limit ? -2 : f.read_all(limit, out, &err);
    if (r == -2 && too_large != nullptr) *too_large = true;
    return r == 1;
}

bool HostView::read_link(std::string_view abs, std::string *out) const {
    const std::string path = at(abs);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink neither terminates the text nor reports that it cut it, so a completely filled
    // buffer is taken as a truncated target and refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// Names come in the order the system returns them, unsorted. A folder that cannot be opened gives
// the same empty list as an empty one.
std::vector<std::string> HostView::list(std::string_view abs) const {
    std::vector<std::string> names;
    const std::string path = at(abs);
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const struct dirent *e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // Growing the vector can throw, and nothing else owns `dir`, so it is closed here before
        // the exception goes on.
        try {
            names.emplace_back(name);
        } catch (...) {
            ::closedir(dir);
            throw;
        }
    }
    ::closedir(dir);
    return names;
}

bool HostView::is_dir(std::string_view abs) const {
    struct stat st;
    return ::stat(at(abs).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HostView::is_file(std::string_view abs) const {
    struct stat st;
    return ::stat(at(abs).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HostView::mtime(std::string_view abs, int64_t *epoch_seconds) const {
    struct stat st;
    if (::stat(at(abs).c_str(), &st) != 0) return false;
    *epoch_seconds = static_cast<int64_t>(st.st_mtime);
    return true;
}

// Turns a path into its link-free form as seen from the host root. With the root "/srv/copy", a
// path that ends up at "/srv/copy/etc/x" gives "/etc/x", and one that leads outside gives false.
// realpath needs the target to exist, so a missing file gives false too.
bool HostView::resolve(std::string_view abs, std::string *host_path) const {
    char buf[PATH_MAX];
    if (::realpath(at(abs).c_str(), buf) == nullptr) return false;
    const std::string_view real(buf);
    if (root_.empty()) {
        host_path->assign(real);
        return true;
    }
    // The root itself was resolved the same way when it was chosen, so a prefix compare is exact.
    if (real.size() < root_.size() || real.compare(0, root_.size(), root_) != 0) return false;
    if (real.size() == root_.size()) {
        *host_path = "/";
        return true;
    }
    // The prefix has to end at a path separator: "/srv/copy2/x" begins with "/srv/copy" but lies
    // outside it.
    if (real[root_.size()] != '/') return false;
    host_path->assign(real.substr(root_.size()));
    return true;
}

/* ---- text -------------------------------------------------------------------------------------------- */

std::string base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string host_path_form(std::string_view config_path) {
    return std::string(config_path);
}

/* ---- accounts ---------------------------------------------------------------------------------------- */

namespace {
// Fields of a colon-separated line; empty fields kept.
std::vector<std::string_view> colon_fields(std::string_view line) {
    // The views point into `line`, so its text has to outlive them. "a::b" gives "a", "" and "b";
    // an empty line gives one empty field, which is why callers check the count before indexing.
    std::vector<std::string_view> fields;
    size_t at = 0;
    for (;;) {
        const size_t end = line.find(':', at);
        if (end == std::string_view::npos) {
            fields.push_back(line.substr(at));
            return fields;
        }
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
}

// An account table of any size a host holds (100,000 accounts are some 6 MiB); beyond the limit the table
// is not read, which is logged.
bool read_table(const HostView &host, const char *abs, std::string *text) {
    bool too_large = false;
    // Other failures, such as a missing file, return false without a log line.
    if (host.read(abs, text, HostView::kLargeFile, &too_large)) return true;
    if (too_large) {
        WYR_LOG(LOG_ERR, "%s not read: larger than the limit of %zu bytes", host.at(abs).c_str(),
                HostView::kLargeFile);
    }
    return false;
}
}  // namespace

std::vector<Account> read_accounts(const HostView &host) {
    std::vector<Account> out;
    std::string text;
    if (!read_table(host, "/etc/passwd", &text)) return out;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        // Lines starting with '+' or '-' are NIS compat entries, not local accounts.
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
        const auto f = colon_fields(line);
        Account a;
        // The count is tested first, so that the indexes up to 6 are valid. A line with a bad uid
        // or gid is dropped alone and the rest of the table is still read.
        if (f.size() < 7 || f[0].empty() || !parse_u64(f[2], &a.uid) || !parse_u64(f[3], &a.gid)) continue;
        a.name = printable(f[0]);
        const size_t comma = f[4].find(',');
        // Only the part before the first comma is kept: "Ann,Room 1" gives "Ann". Without a comma
        // the npos count takes the whole field.
        a.gecos = printable(f[4].substr(0, comma));
        a.home = printable(f[5]);
        a.shell = printable(f[6]);
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<GroupEntry> read_groups(const HostView &host) {
    std::vector<GroupEntry> out;
    std::string text;
    if (!read_table(host, "/etc/group", &text)) return out;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
        const auto f = colon_fields(line);
        GroupEntry g;
        if (f.size() < 4 || f[0].empty() || !parse_u64(f[2], &g.gid)) continue;
        g.name = printable(f[0]);
        // This list does not name accounts that have the group as their primary one; those are
        // found through Account::gid.
        std::string_view members = f[3];
        while (!members.empty()) {
            const size_t comma = members.find(',');
            // Blank entries are skipped, so "a,,b" gives two members.
            const std::string_view m = trim(members.substr(0, comma));
            if (!m.empty()) g.members.push_back(printable(m));
            if (comma == std::string_view::npos) break;
            members.remove_prefix(comma + 1);
        }
        out.push_back(std::move(g));
    }
    return out;
}

bool read_shadow(const HostView &host, std::unordered_map<std::string, ShadowEntry> *out) {
    // Read into one buffer of the file's size and wiped after, so that no copy of the hashes stays in
    // memory this process gives back.
    nox::File shadow;
    nox::FileId id;
    int err = 0;
    if (shadow.open(nullptr, host.at("/etc/shadow"), nox::kFileRead | nox::kFileFollow, 0, &id, &err) !=
            nox::FileOpen::kOk ||
        id.size > HostView::kLargeFile)
        return false;
    std::vector<char> buf(static_cast<size_t>(id.size));
    size_t got = 0;
    if (!shadow.read(buf.data(), buf.size(), &got, &err)) got = 0;
    shadow.close();
    const auto days = [](std::string_view f, int64_t *v) {
        uint64_t d = 0;
        if (f.empty() || !parse_u64(f, &d) || d > 10000000) return false;
        *v = static_cast<int64_t>(d);
        return true;
    };
    for (std::string_view line : split_lines(std::string_view(buf.data(), got))) {
        const auto f = colon_fields(trim(line));
        if (f.size() < 8 || f[0].empty() || f[0].front() == '#' || f[0].front() == '+' || f[0].front() == '-')
            continue;
        ShadowEntry e;
        e.locked = !f[1].empty() && (f[1].front() == '!' || f[1].front() == '*');
        days(f[2], &e.last_change);
        days(f[7], &e.expires);
        out->emplace(printable(f[0]), e);
    }
    if (!buf.empty()) explicit_bzero(buf.data(), buf.size());  // an empty file has no buffer to clear
    return true;
}

// When "root" and a later "toor" share uid 0, of(0) gives "root".
UserNames::UserNames(const HostView &host) {
    for (Account &a : read_accounts(host)) names_.emplace(a.uid, std::move(a.name));  // first entry wins
}

// A uid without an account gives its number as text, so 1234 becomes "1234" and the result is
// never empty for lack of an entry.
std::string UserNames::of(uint64_t uid) const {
    const auto it = names_.find(uid);
    return it != names_.end() ? it->second : std::to_string(uid);
}

}  // namespace live
}  // namespace asset_collection
