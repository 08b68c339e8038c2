/* The host itself, its accounts and its packages: HOST_INFO and HOST_STATUS from /proc and /etc,
 * HOST_USER from /etc/passwd and /etc/group, with each account's state from /etc/shadow where it may be
 * read (its flags and dates only: no password hash leaves the file's buffer), and HOST_SOFTWARE from the
 * dpkg status file and the rpm database. */
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "linux_host.h"

namespace asset_collection {
namespace live {
namespace {

// Turns the kernel's and the distribution's text files into four JSON documents, one for each
// collect function. The helpers up front read or parse one source and answer with an empty value
// or zero when it is missing, so a collector fails only when the source it cannot do without is
// unreadable. Each document is built in an owning pointer and handed to *out as the last step, so
// *out stays untouched on an early return. Nothing is cached between calls; loops that may run
// long ask a Pacer at each step and give up with -1.
std::string first_line_of(const HostView &host, std::string_view abs) {
    std::string text;
    if (!host.read(abs, &text)) return std::string();
    const auto lines = split_lines(text);
    return lines.empty() ? std::string() : printable(trim(lines[0]));
}

// "KEY=value" or KEY="value" of os-release(5).
std::map<std::string, std::string> os_release(const HostView &host) {
    // Stays empty when neither file can be read, so lookups by the caller find nothing. The second
    // path is tried only when the first cannot be read.
    std::map<std::string, std::string> values;
    std::string text;
    if (!host.read("/etc/os-release", &text) && !host.read("/usr/lib/os-release", &text)) return values;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        const size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
        std::string_view v = line.substr(eq + 1);
        // Quotes go only as a matching pair: "Debian" loses both, while a lone quote or a
        // mismatched pair stays. The size test also keeps front() and back() off an empty value.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        // Assignment, not emplace: when a key is repeated, its last line wins.
        values[std::string(line.substr(0, eq))] = printable(v);
    }
    return values;
}

// /proc/meminfo in bytes, by name.
std::map<std::string, uint64_t> meminfo(const HostView &host) {
    std::map<std::string, uint64_t> values;
    std::string text;
    if (!host.read("/proc/meminfo", &text)) return values;
    for (std::string_view line : split_lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto f = split_fields(line.substr(colon + 1));
        uint64_t v = 0;
        if (f.empty() || !parse_u64(f[0], &v)) continue;
        // The kernel's "kB" means 1024 bytes, so "MemTotal: 16 kB" gives 16384. Lines without a
        // unit, such as the huge page counts, keep their plain number.
        if (f.size() > 1 && f[1] == "kB") v *= 1024;
        values[std::string(line.substr(0, colon))] = v;
    }
    return values;
}

// The boot time in seconds since the epoch, from the "btime" line of /proc/stat; 0 when the file
// or the line is missing, which collect_host_info shows as an empty text.
int64_t boot_epoch(const HostView &host) {
    std::string text;
    if (!host.read("/proc/stat", &text)) return 0;
    for (std::string_view line : split_lines(text)) {
        uint64_t v = 0;
        if (line.compare(0, 6, "btime ") == 0 && parse_u64(trim(line.substr(6)), &v))
            return static_cast<int64_t>(v);
    }
    return 0;
}

// A percentage rounded to one decimal: 1 of 3 gives 333.33, rounded to 333, then 33.3. An empty
// whole gives 0 instead of a division by zero.
double percent(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    return std::round(static_cast<double>(part) * 1000.0 / static_cast<double>(whole)) / 10.0;
}

// File systems that hold data; the kernel's own (proc, sysfs, cgroup, ...) are left out.
bool is_storage(std::string_view device, std::string_view type) {
    static const std::set<std::string_view> kTypes = {
        "ext2",  "ext3", "ext4", "xfs",      "btrfs",   "zfs", "vfat", "exfat", "ntfs",
        "ntfs3", "f2fs", "jfs",  "reiserfs", "overlay", "nfs", "nfs4", "cifs",  "fuseblk"};
    // Two ways in: a listed type whatever its device (network shares, overlay and zfs have no
    // /dev/ name), or an unlisted type on a device under /dev/, such as squashfs on /dev/loop0.
    return kTypes.count(type) != 0 || (device.size() > 5 && device.compare(0, 5, "/dev/") == 0 &&
                                       type != "devtmpfs" && type != "devpts");
}

// Mount points in /proc/mounts encode blanks and backslashes as octal escapes.
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // All three digits must be there, so a backslash too near the end is copied as it is. A
        // first digit of at most 3 keeps an octal escape within one byte: \377 is 255.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank, so "/mnt/my\040disk" becomes "/mnt/my
            // disk".
            const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            out += static_cast<char>(v);
            // The loop's own ++i passes the fourth character of the escape.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

int collect_host_info(const HostView &host, CollectContext &ctx, cJSON **out) {
    json_ptr doc = new_object();
    cJSON *d = doc.get();
    const std::string host_name = first_line_of(host, "/proc/sys/kernel/hostname");
    if (host_name.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: the host name cannot be read under %s", ctx.type_name(),
                host.at("/proc").c_str());
        return -1;
    }
    add_text(d, "host_name", host_name);
    const auto os = os_release(host);
    const auto os_value = [&](const char *key) {
        const auto it = os.find(key);
        return it != os.end() ? it->second : std::string();
    };
    add_text(d, "os_name", !os_value("PRETTY_NAME").empty() ? os_value("PRETTY_NAME") : os_value("NAME"));
    add_text(d, "os_id", os_value("ID"));
    add_text(d, "os_version", os_value("VERSION_ID"));
    add_text(d, "kernel_name", first_line_of(host, "/proc/sys/kernel/ostype"));
    add_text(d, "kernel_release", first_line_of(host, "/proc/sys/kernel/osrelease"));
    add_text(d, "kernel_version", first_line_of(host, "/proc/sys/kernel/version"));
    std::string arch = first_line_of(host, "/proc/sys/kernel/arch");
    struct utsname uts;
    if (arch.empty() && host.is_real_root() && ::uname(&uts) == 0) arch = printable(uts.machine);
    add_text(d, "architecture", arch);

    std::string cpuinfo;
    std::string model;
    int cpus = 0;
    if (host.read("/proc/cpuinfo", &cpuinfo)) {
        for (std::string_view line : split_lines(cpuinfo)) {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view key = trim(line.substr(0, colon));
            if (key == "processor") ++cpus;
            if (model.empty() &&
                (key == "model name" || key == "Model" || key == "cpu model" || key == "Hardware"))
                model = printable(trim(line.substr(colon + 1)));
        }
    }
    add_text(d, "cpu_model", model);
    add_number(d, "cpu_count", cpus);
    const auto mem = meminfo(host);
    const auto total = mem.find("MemTotal");
    add_number(d, "memory_total_bytes", total != mem.end() ? static_cast<double>(total->second) : 0);
    const int64_t boot = boot_epoch(host);
    add_text(d, "boot_time", nox::utc_seconds_text(boot));
    add_text(d, "machine_id", first_line_of(host, "/etc/machine-id"));
    *out = doc.release();
    return 0;
}

int collect_host_status(const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::string text;
    if (!host.read("/proc/uptime", &text)) {
        WYR_LOG(LOG_ERR, "asset %s: %s cannot be read", ctx.type_name(), host.at("/proc/uptime").c_str());
        return -1;
    }
    json_ptr doc = new_object();
    cJSON *d = doc.get();
    add_text(d, "collect_time", nox::utc_seconds_text(static_cast<int64_t>(std::time(nullptr))));
    const auto up = split_fields(trim(text));
    uint64_t up_s = 0;
    if (!up.empty()) parse_u64(up[0].substr(0, up[0].find('.')), &up_s);
    add_number(d, "uptime_seconds", static_cast<double>(up_s));

    if (host.read("/proc/loadavg", &text)) {
        const auto f = split_fields(trim(text));
        const char *names[] = {"load_1min", "load_5min", "load_15min"};
        for (size_t i = 0; i < 3 && i < f.size(); ++i) {
            char *end = nullptr;
            const std::string v(f[i]);
            const double load = std::strtod(v.c_str(), &end);
            if (end != v.c_str()) add_number(d, names[i], load);
        }
    }

    const auto mem = meminfo(host);
    const auto get = [&](const char *key) {
        const auto it = mem.find(key);
        return it != mem.end() ? it->second : 0;
    };
    const uint64_t mem_total = get("MemTotal");
    const uint64_t mem_avail = mem.count("MemAvailable") != 0 ? get("MemAvailable") : get("MemFree");
    const uint64_t mem_used = mem_total > mem_avail ? mem_total - mem_avail : 0;
    add_number(d, "memory_total_bytes", static_cast<double>(mem_total));
    add_number(d, "memory_used_bytes", static_cast<double>(mem_used));
    add_number(d, "memory_usage_percent", percent(mem_used, mem_total));
    const uint64_t swap_total = get("SwapTotal");
    const uint64_t swap_used = swap_total > get("SwapFree") ? swap_total - get("SwapFree") : 0;
    add_number(d, "swap_total_bytes", static_cast<double>(swap_total));
    add_number(d, "swap_used_bytes", static_cast<double>(swap_used));

    cJSON *disks = add_array(d, "disk_list");
    std::set<std::string> seen;
    if (host.read("/proc/mounts", &text) || host.read("/proc/self/mounts", &text)) {
        for (std::string_view line : split_lines(text)) {
            if (!pace.step()) return -1;
            const auto f = split_fields(line);
            if (f.size() < 3 || !is_storage(f[0], f[2])) continue;
            const std::string mount = unescape_mount(f[1]);
            if (mount.empty() || mount.front() != '/' || !seen.insert(mount).second) continue;
            struct statvfs vfs;
            // A mount that cannot be looked at (gone, no permission, not in the host root) is left out.
            if (::statvfs(host.at(mount).c_str(), &vfs) != 0) continue;
            const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
            const uint64_t total_b = static_cast<uint64_t>(vfs.f_blocks) * unit;
            const uint64_t free_b = static_cast<uint64_t>(vfs.f_bfree) * unit;
            const uint64_t avail_b = static_cast<uint64_t>(vfs.f_bavail) * unit;
            const uint64_t used_b = total_b > free_b ? total_b - free_b : 0;
            cJSON *e = add_object(disks);
            add_text(e, "mount_point", printable(mount));
            add_text(e, "device", printable(f[0]));
            add_text(e, "file_system", printable(f[2]));
            add_number(e, "total_bytes", static_cast<double>(total_b));
            add_number(e, "used_bytes", static_cast<double>(used_b));
            add_number(e, "available_bytes", static_cast<double>(avail_b));
            add_number(e, "usage_percent", percent(used_b, used_b + avail_b));
        }
    }
    *out = doc.release();
    return 0;
}

int collect_users(const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    const std::vector<Account> accounts = read_accounts(host);
    if (accounts.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: no account in %s", ctx.type_name(), host.at("/etc/passwd").c_str());
        return -1;
    }
    const std::vector<GroupEntry> groups = read_groups(host);
    // Built once: gid -> name (the first entry wins, as getgrgid finds it) and member -> the groups that
    // list it, in /etc/group's order.
    std::unordered_map<uint64_t, const std::string *> group_names;
    std::unordered_map<std::string_view, std::vector<const std::string *>> groups_of;
    for (const GroupEntry &g : groups) {
        group_names.emplace(g.gid, &g.name);
        for (const std::string &m : g.members) groups_of[m].push_back(&g.name);
    }
    // Where this user may read /etc/shadow: whether each account can log in, and its password's age.
    std::unordered_map<std::string, ShadowEntry> shadow;
    const bool have_shadow = read_shadow(host, &shadow);
    const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86400;
    json_ptr list = new_array();
    std::unordered_set<std::string_view> added;
    for (const Account &a : accounts) {
        if (!pace.step()) return -1;
        cJSON *e = add_object(list.get());
        add_text(e, "name", a.name);
        add_number(e, "uid", static_cast<double>(a.uid));
        add_number(e, "gid", static_cast<double>(a.gid));
        add_text(e, "full_name", a.gecos);
        add_text(e, "home_dir", a.home);
        add_text(e, "shell", a.shell);
        const std::string shell = base_name(a.shell);
        add_bool(e, "login_shell", !a.shell.empty() && shell != "nologin" && shell != "false");
        const auto sh = have_shadow ? shadow.find(a.name) : shadow.end();
        if (sh != shadow.end()) {
            // As login and chage read them: expired from the day of "expires" on, locked by '!' or '*'.
            const ShadowEntry &s = sh->second;
            add_bool(e, "disabled", s.expires > 0 && today >= s.expires);
            add_bool(e, "locked", s.locked);
            add_text(e, "password_last_set", nox::utc_seconds_text(s.last_change * 86400));
            add_text(e, "account_expires", nox::utc_seconds_text(s.expires * 86400));
        }
        cJSON *member_of = add_array(e, "groups");
        const auto primary = group_names.find(a.gid);
        const std::string first = primary != group_names.end() ? *primary->second : std::to_string(a.gid);
        push_text(member_of, first);
        const auto supplementary = groups_of.find(a.name);
        if (supplementary == groups_of.end()) continue;
        // Each group once, the primary one first: a group may name a member twice, or two lines share a name.
        added.clear();
        added.insert(first);
        for (const std::string *g : supplementary->second) {
            if (!added.insert(*g).second) continue;
            push_text(member_of, *g);
        }
    }
    *out = list_document(std::move(list)).release();
    return 0;
}

/* ---- packages ---------------------------------------------------------------------------------------- */

namespace {

// One paragraph of the status file as it is gathered. The defaults matter: flush assigns a fresh
// Package, so a field missing from one paragraph cannot keep the value of the one before.
struct Package {
    std::string name, version, architecture, maintainer;
    bool multi_arch_same = false;
    // In units of 1024 bytes, as dpkg records it; collect_software multiplies it out.
    uint64_t installed_kib = 0;
};

// Walks the paragraphs of the dpkg status file; `each` gets every installed package. 0, -2 when there is
// no database to read, -1 on the time limit.
template <typename Each>
int for_each_package(const HostView &host, Pacer *pace, Each each) {
    std::string text;
    bool too_large = false;
    // A file over the size limit gives -1 like the time limit does, not -2: a database is there,
    // and the caller must not take the host for one without dpkg.
    if (!host.read("/var/lib/dpkg/status", &text, HostView::kLargeFile, &too_large)) {
        if (too_large) {
            WYR_LOG(LOG_ERR, "%s not read: larger than the limit of %zu bytes",
                    host.at("/var/lib/dpkg/status").c_str(), HostView::kLargeFile);
            return -1;
        }
        return -2;
    }
    Package p;
    bool installed = false;
    // Ends a paragraph: hands the package over if it is installed and named, then resets the
    // state. Called on an empty paragraph, as after two blank lines in a row, it does nothing
    // visible.
    const auto flush = [&] {
        if (installed && !p.name.empty()) each(p);
        p = Package();
        installed = false;
    };
    for (std::string_view line : split_lines(text)) {
        // Must be tested before trim, which would remove the leading blank. A description line
        // such as " Version: see below" would otherwise overwrite the package's version.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;  // a long field goes on
        line = trim(line);
        if (line.empty()) {
            flush();
            // The packages before this point have already gone to each, so a caller that gets -1
            // holds a partial result.
            if (pace != nullptr && !pace->step()) return -1;
            continue;
        }
        // Only the first colon splits, so a version with an epoch stays whole: "Version: 1:2.3-4"
        // gives "1:2.3-4".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "Package") {
            p.name = printable(value);
        } else if (key == "Version") {
            p.version = printable(value);
        } else if (key == "Architecture") {
            p.architecture = printable(value);
        } else if (key == "Maintainer") {
            p.maintainer = printable(value);
        } else if (key == "Installed-Size") {
            parse_u64(value, &p.installed_kib);
        } else if (key == "Multi-Arch") {
            p.multi_arch_same = value == "same";
        } else if (key == "Status") {
            const auto f = split_fields(value);
            // The third word is the actual state. "install ok installed" passes, while "deinstall
            // ok config-files", a removed package whose settings remain, does not.
            installed = f.size() == 3 && f[2] == "installed";
        }
    }
    // The last paragraph may end with the file instead of a blank line; without this call its
    // package would be lost.
    flush();
    return 0;
}

}  // namespace

// Fills name to version for the installed packages, with no time limit as no Pacer is passed. When
// a name is there for several architectures, the version met first is kept. On false, out has not
// been touched.
bool read_package_versions(const HostView &host, std::unordered_map<std::string, std::string> *out) {
    return for_each_package(host, nullptr, [&](const Package &p) { out->emplace(p.name, p.version); }) == 0;
}

int collect_software(const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    json_ptr list = new_array();
    const int rc = for_each_package(host, &pace, [&](const Package &p) {
        cJSON *e = add_object(list.get());
        add_text(e, "name", p.name);
        add_text(e, "version", p.version);
        add_text(e, "architecture", p.architecture);
        add_text(e, "publisher", p.maintainer);
        // dpkg writes a package's file list when it unpacks it: its time is when this version came
        // (what dpkg's users read with ls -l /var/lib/dpkg/info). A package that may be installed for
        // several architectures keeps it as NAME:ARCH.list.
        int64_t installed = 0;
        const std::string info = "/var/lib/dpkg/info/" + p.name;
        const bool plain =
            p.name.find('/') == std::string::npos && p.architecture.find('/') == std::string::npos;
        if (plain && !(p.multi_arch_same && host.mtime(info + ":" + p.architecture + ".list", &installed)) &&
            !host.mtime(info + ".list", &installed))
            installed = 0;
        add_text(e, "install_date", nox::utc_seconds_text(installed));
        add_text(e, "install_location", "");
        add_text(e, "uninstall_entry", "");
        add_number(e, "size_bytes", static_cast<double>(p.installed_kib) * 1024);
        add_text(e, "uninstall_command", "");
    });
    if (rc == -1) return -1;
    // An rpm database beside or instead of dpkg's (a Red Hat or SUSE host, or one that holds both).
    const std::string rpm_db = rpm_database_path(host);
    int rpm_rc = -2;
    if (!rpm_db.empty()) {
        std::vector<RpmPackage> rpms;
        rpm_rc = read_rpm_packages(host, rpm_db, pace, &rpms);
        if (rpm_rc == -1 && pace.expired()) return -1;
        for (const RpmPackage &p : rpms) {
            cJSON *e = add_object(list.get());
            add_text(e, "name", p.name);
            add_text(e, "version", p.version);
            add_text(e, "architecture", p.architecture);
            add_text(e, "publisher", p.vendor);
            add_text(e, "install_date", nox::utc_seconds_text(p.install_time));
            add_text(e, "install_location", "");
            add_text(e, "uninstall_entry", "");
            add_number(e, "size_bytes", static_cast<double>(p.size_bytes));
            add_text(e, "uninstall_command", "");
        }
    }
    if (rc == -2 && rpm_rc != 0) {
        if (rpm_rc == -2 && rpm_db.empty()) {
            WYR_LOG(LOG_DEBUG, "asset %s: no package database at %s", ctx.type_name(),
                    host.at("/var/lib/dpkg/status").c_str());
            return -2;
        }
        return -1;  // an rpm database is there but cannot be read (logged)
    }
    *out = list_document(std::move(list)).release();
    return 0;
}

}  // namespace live
}  // namespace asset_collection
