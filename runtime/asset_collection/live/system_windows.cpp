/* The host itself, its accounts and its programs: HOST_INFO and HOST_STATUS from the system and the
 * registry's version key, HOST_USER from the account database (never a password or its hash), and
 * HOST_SOFTWARE from the uninstall keys: machine-wide in both registry views and per user for every loaded
 * user hive. */
#include <cmath>
#include <ctime>
#include <set>
#include <tuple>

#include "windows_host.h"

namespace asset_collection {
namespace live {
namespace {

// Turns what the WindowsApi object reports about the machine into cJSON documents, one collector
// function per asset type. A collector first fetches the fact it cannot do without, then builds
// its document in an owning nox::json_ptr and hands the tree to *out as its last step. A negative
// return therefore leaves *out untouched and frees whatever was built so far. Registry values pass
// through small readers that turn a missing value into empty text or a false result. Loops over
// disks, accounts and programs ask a Pacer before each item and give up with -1 when it says stop.
constexpr const char *kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char *kCpuKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const char *kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr const char *kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Empty text stands for three cases alike: the value is missing, it is a number, or it is an empty
// string. Callers use it where these need no telling apart.
std::string text_value(const RegistryValues &v, const char *name) {
    const auto it = v.find(name);
    return it != v.end() && !it->second.is_number ? it->second.text : std::string();
}

// On false *out is left as it was, so callers set their variable to 0 first and may use it without
// looking at the result.
bool number_value(const RegistryValues &v, const char *name, uint64_t *out) {
    const auto it = v.find(name);
    if (it == v.end() || !it->second.is_number) return false;
    *out = it->second.number;
    return true;
}

// The result code of the read is dropped: a key that cannot be read shows up to callers as values
// that are not there, and the fields built from them stay empty.
RegistryValues machine_values(const WindowsApi &api, const char *path) {
    RegistryValues v;
    api.values(RegistryHive::kLocalMachine, RegistryView::kNative, path, &v);
    return v;
}

// Rounds to one decimal by scaling to tenths of a percent first: 1 of 3 gives 333.33, rounded to
// 333, returned as 33.3. A whole of 0 gives 0 instead of a division by zero.
double percent(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    return std::round(static_cast<double>(part) * 1000.0 / static_cast<double>(whole)) / 10.0;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    // Text of nothing but blanks is already empty here, so lead stays 0. It cannot pass s.size(),
    // which keeps substr from throwing.
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    return s.substr(lead);
}

}  // namespace

int collect_host_info(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    OsFacts os;
    if (!api.os_facts(&os)) {
        WYR_LOG(LOG_ERR, "asset %s: the computer name cannot be read", ctx.type_name());
        return -1;
    }
    const RegistryValues version = machine_values(api, kVersionKey);
    const std::string kernel =
        std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.build);
    std::string product = text_value(version, "ProductName");
    // Windows 11 still calls itself "Windows 10" in the version key; its build number tells.
    if (os.major == 10 && os.build >= 22000 && product.find("Windows 10") != std::string::npos)
        product.replace(product.find("Windows 10"), 10, "Windows 11");
    uint64_t ubr = 0;
    std::string build = std::to_string(os.build);
    if (number_value(version, "UBR", &ubr)) build += "." + std::to_string(ubr);

    nox::json_ptr doc = new_object();
    cJSON *d = doc.get();
    add_text(d, "host_name", os.computer_name);
    add_text(d, "os_name", product);
    add_text(d, "os_id", "windows");
    add_text(d, "os_version", kernel);
    add_text(d, "os_build", build);
    add_text(d, "os_display_version",
             !text_value(version, "DisplayVersion").empty() ? text_value(version, "DisplayVersion")
                                                            : text_value(version, "ReleaseId"));
    add_text(d, "os_edition", text_value(version, "EditionID"));
    add_text(d, "kernel_name", "Windows NT");
    add_text(d, "kernel_release", kernel);
    add_text(d, "kernel_version", kernel + (ubr != 0 ? "." + std::to_string(ubr) : std::string()));
    add_text(d, "architecture", os.architecture);
    add_text(d, "cpu_model", trimmed(text_value(machine_values(api, kCpuKey), "ProcessorNameString")));
    add_number(d, "cpu_count", os.cpu_count);
    add_number(d, "memory_total_bytes", static_cast<double>(os.memory_total_bytes));
    add_text(d, "boot_time", nox::utc_seconds_text(os.boot_time));
    add_text(d, "machine_id", text_value(machine_values(api, kCryptographyKey), "MachineGuid"));
    *out = doc.release();
    return 0;
}

int collect_host_status(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    MemoryFacts m;
    OsFacts os;
    if (!api.memory(&m)) {
        WYR_LOG(LOG_ERR, "asset %s: the memory status cannot be read", ctx.type_name());
        return -1;
    }
    api.os_facts(&os);
    nox::json_ptr doc = new_object();
    cJSON *d = doc.get();
    add_text(d, "collect_time", nox::utc_seconds_text(static_cast<int64_t>(std::time(nullptr))));
    add_number(d, "uptime_seconds", static_cast<double>(os.uptime_seconds));
    const uint64_t used = m.total_phys > m.avail_phys ? m.total_phys - m.avail_phys : 0;
    add_number(d, "memory_total_bytes", static_cast<double>(m.total_phys));
    add_number(d, "memory_used_bytes", static_cast<double>(used));
    add_number(d, "memory_usage_percent", percent(used, m.total_phys));
    // The commit limit is memory plus the page files: the page files are what lies beyond memory, and their
    // use is the commit charge that memory does not hold.
    const uint64_t commit_used = m.total_commit > m.avail_commit ? m.total_commit - m.avail_commit : 0;
    const uint64_t page_total = m.total_commit > m.total_phys ? m.total_commit - m.total_phys : 0;
    const uint64_t page_used = commit_used > used ? std::min(commit_used - used, page_total) : 0;
    add_number(d, "swap_total_bytes", static_cast<double>(page_total));
    add_number(d, "swap_used_bytes", static_cast<double>(page_used));
    add_number(d, "commit_limit_bytes", static_cast<double>(m.total_commit));
    add_number(d, "commit_used_bytes", static_cast<double>(commit_used));
    cJSON *disks = add_array(d, "disk_list");
    for (const VolumeFacts &v : api.fixed_volumes()) {
        if (!pace.step()) return -1;
        const uint64_t used_b = v.total_bytes > v.free_bytes ? v.total_bytes - v.free_bytes : 0;
        cJSON *e = add_object(disks);
        add_text(e, "mount_point", v.mount_point);
        add_text(e, "device", v.device);
        add_text(e, "file_system", v.file_system);
        add_number(e, "total_bytes", static_cast<double>(v.total_bytes));
        add_number(e, "used_bytes", static_cast<double>(used_b));
        add_number(e, "available_bytes", static_cast<double>(v.available_bytes));
        add_number(e, "usage_percent", percent(used_b, used_b + v.available_bytes));
    }
    *out = doc.release();
    return 0;
}

int collect_users(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<UserEntry> users;
    if (!api.users(&users) || users.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: the local accounts cannot be listed", ctx.type_name());
        return -1;
    }
    nox::json_ptr list = new_array();
    for (const UserEntry &u : users) {
        if (!pace.step()) return -1;
        cJSON *e = add_object(list.get());
        add_text(e, "name", u.name);
        add_text(e, "sid", u.sid);
        add_text(e, "full_name", u.full_name);
        add_text(e, "comment", u.comment);
        add_text(e, "home_dir", u.home_dir);
        if (u.detailed) {
            add_bool(e, "disabled", u.disabled);
            add_bool(e, "locked", u.locked);
            add_bool(e, "password_never_expires", u.password_never_expires);
        }
        add_text(e, "last_logon", nox::utc_seconds_text(u.last_logon));
        cJSON *groups = add_array(e, "groups");
        for (const std::string &g : u.groups) push_text(groups, g);
    }
    *out = list_document(std::move(list)).release();
    return 0;
}

/* ---- programs ----------------------------------------------------------------------------------------- */

namespace {

struct UninstallScope {
    RegistryHive hive;
    RegistryView view;
    std::string path;  // of the Uninstall key
    // Empty for entries of a user's hive, where the key's place does not tell which architecture
    // the program has.
    const char *architecture;
    std::string user_sid;  // "" for the machine
};

// A value of an uninstall entry as text: a REG_EXPAND_SZ expanded where the machine's environment is the
// right one (machine-wide entries; a user's %APPDATA% is not this process's), a number in decimal.
std::string entry_text(const WindowsApi &api, const RegistryValues &v, const char *name, bool expand) {
    // A missing value and an empty one both give empty text, so the fields written from this
    // function need no check of their own.
    const auto it = v.find(name);
    if (it == v.end()) return std::string();
    if (it->second.is_number) return std::to_string(it->second.number);
    return expand && it->second.expandable ? api.expand_environment(it->second.text) : it->second.text;
}

// DisplayVersion (text or, as some installers write it, a number), else VersionMajor.VersionMinor.
std::string entry_version(const WindowsApi &api, const RegistryValues &v, bool expand) {
    std::string version = entry_text(api, v, "DisplayVersion", expand);
    uint64_t major = 0, minor = 0;
    // The parts are tried only when DisplayVersion gave nothing. VersionMajor 5 and VersionMinor 2
    // give "5.2", VersionMajor alone gives "5", and a minor number without a major one is ignored.
    if (version.empty() && number_value(v, "VersionMajor", &major)) {
        version = std::to_string(major);
        if (number_value(v, "VersionMinor", &minor)) version += "." + std::to_string(minor);
    }
    return version;
}

// "20240502" -> "2024-05-02"; other forms as they are.
std::string install_date(const std::string &raw) {
    // Only the shape is tested, eight digits and nothing else; whether they form a real day is not
    // looked at.
    if (raw.size() != 8 || raw.find_first_not_of("0123456789") != std::string::npos) return raw;
    return raw.substr(0, 4) + "-" + raw.substr(4, 2) + "-" + raw.substr(6, 2);
}

}  // namespace

int collect_software(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    // The order matters: the 64-bit view comes first, so an entry that both views show is kept as
    // "x64" and its second appearance is dropped.
    std::vector<UninstallScope> scopes = {
        {RegistryHive::kLocalMachine, RegistryView::k64, kUninstallKey, "x64", ""},
        {RegistryHive::kLocalMachine, RegistryView::k32, kUninstallKey, "x86", ""},
    };
    std::vector<std::string> hives;
    // The names directly under HKEY_USERS are the SIDs of the loaded hives. If they cannot be
    // listed, the machine-wide scopes are still read.
    api.subkeys(RegistryHive::kUsers, RegistryView::kNative, "", &hives);
    for (const std::string &sid : hives) {
        // "S-1-5-21-...": a user's own hive; its "_Classes" twin and the default profile hold no programs.
        if (sid.compare(0, 4, "S-1-") != 0 || sid.find('_') != std::string::npos) continue;
        // The path starts with the SID because it is relative to HKEY_USERS. Service accounts such
        // as S-1-5-18 pass the test above too and are looked at like any user.
        scopes.push_back({RegistryHive::kUsers, RegistryView::kNative, sid + "\\" + kUninstallKey, "", sid});
    }

    nox::json_ptr list = new_array();
    // Tells "no programs" from "nothing could be read": one key that opens, even an empty one,
    // makes the result a valid list.
    bool any_key = false;
    // An entry the machine's two views both show (a system with one view, or keys the two share) is
    // listed once, from the first view.
    std::set<std::tuple<std::string, std::string, std::string>> machine_seen;  // entry, name, version
    for (const UninstallScope &s : scopes) {
        std::vector<std::string> entries;
        const RegistryResult r = api.subkeys(s.hive, s.view, s.path, &entries);
        if (r == RegistryResult::kDenied || r == RegistryResult::kFailed) {
            WYR_LOG(LOG_DEBUG, "asset %s: %s%s cannot be read, skipped", ctx.type_name(),
                    s.hive == RegistryHive::kUsers ? "HKEY_USERS\\" : "HKLM\\", s.path.c_str());
            continue;
        }
        // Results other than success, denied and failed, such as a key that does not exist, are
        // passed over without a log line.
        if (r != RegistryResult::kOk) continue;
        any_key = true;
        for (const std::string &entry : entries) {
            // Asked before the entry is read, so entries that are filtered out below count towards
            // the pace too.
            if (!pace.step()) return -1;
            RegistryValues v;
            if (api.values(s.hive, s.view, s.path + "\\" + entry, &v) != RegistryResult::kOk) continue;
            const std::string name = text_value(v, "DisplayName");
            uint64_t system_component = 0;
            // What the system's own list of programs leaves out: nameless entries, system components and
            // updates that belong to another entry.
            if (name.empty() ||
                (number_value(v, "SystemComponent", &system_component) && system_component == 1) ||
                !text_value(v, "ParentKeyName").empty())
                continue;
            const bool machine = s.user_sid.empty();
            const std::string version = entry_version(api, v, machine);
            // emplace reports false for a triple that is already in the set. User scopes skip this
            // test, so a program installed both for the machine and for a user is listed for each.
            if (machine && !machine_seen.emplace(entry, name, version).second) continue;
            cJSON *e = add_object(list.get());
            add_text(e, "name", name);
            add_text(e, "version", version);
            add_text(e, "architecture", s.architecture);
            add_text(e, "publisher", entry_text(api, v, "Publisher", machine));
            add_text(e, "install_date", install_date(entry_text(api, v, "InstallDate", machine)));
            add_text(e, "install_location", entry_text(api, v, "InstallLocation", machine));
            add_text(e, "uninstall_entry", entry);
            uint64_t kib = 0;  // EstimatedSize is in KiB
            // The value is widened to double before the multiplication: 2048 KiB give 2097152
            // bytes. Without the value the size is 0.
            add_number(e, "size_bytes",
                       number_value(v, "EstimatedSize", &kib) ? static_cast<double>(kib) * 1024 : 0);
            add_text(e, "uninstall_command", entry_text(api, v, "UninstallString", machine));
            add_text(e, "user_sid", s.user_sid);
        }
    }
    // A code of its own, -2, keeps this case apart from the -1 of a collection that was stopped.
    if (!any_key) {
        WYR_LOG(LOG_DEBUG, "asset %s: no uninstall key can be read", ctx.type_name());
        return -2;
    }
    *out = list_document(std::move(list)).release();
    return 0;
}

}  // namespace live
}  // namespace asset_collection
