/* What the Windows collectors share: the host's facts as plain records, read through one small interface
 * (WindowsApi) that the real system answers (system_api()) and that tests can feed; the host's files under
 * the host root (the Pacer and the configuration readers' HostView are host_view.h's); and text helpers
 * (the JSON adders are json_build.h's). Texts in the records are UTF-8 made by nox::to_utf8, so a document
 * never holds a malformed text. */
#ifndef AC_WINDOWS_HOST_H
#define AC_WINDOWS_HOST_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "ac_internal.h"
#include "host_view.h"
#include "json_build.h"
#include "json_ptr.h"
#include "utc_text.h"
#include "web_documents.h"

namespace asset_collection {
namespace live {

/* ---- records ------------------------------------------------------------------------------------------ */

struct OsFacts {
    std::string computer_name;                 // the DNS host name, else the NetBIOS name
    uint32_t major = 0, minor = 0, build = 0;  // from the system itself, not the compatibility-shimmed call
    std::string architecture;                  // x86_64, arm64, x86
    uint32_t cpu_count = 0;
    uint64_t memory_total_bytes = 0;
    int64_t boot_time = 0;  // epoch seconds
    uint64_t uptime_seconds = 0;
};

struct MemoryFacts {
    uint64_t total_phys = 0, avail_phys = 0;
    uint64_t total_commit = 0,
             avail_commit = 0;  // commit limit (memory and page files) and what is free of it
};

struct VolumeFacts {
    std::string mount_point;  // "C:\"
    std::string device;       // the volume's GUID name, when the system gives it
    std::string file_system;  // NTFS, ReFS, FAT32
    uint64_t total_bytes = 0, free_bytes = 0, available_bytes = 0;
};

// A volume as the system lists it, with the folders it is mounted on ("C:\\", "C:\\Data\\").
struct VolumeMounts {
    std::string volume;  // the volume's GUID path, as FindFirstVolumeW gives it
    std::vector<std::string> paths;
};
struct MountPoint {
    std::string path;
    std::string volume;  // "" for a drive letter the volume list did not give
};
// Every mount point once: each volume's folders in the system's order, drive letters first, then the drive
// letters no listed volume has.
std::vector<MountPoint> mount_points(const std::vector<VolumeMounts> &volumes,
                                     const std::vector<std::string> &drive_letters);

struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    std::string name;  // the image's file name as the process list has it
};

struct ProcessDetails {
    bool opened = false;  // false: the process could not be opened (protected, another user's, gone)
    std::string path;     // full Win32 path of the image
    std::string user;     // DOMAIN\name of the token's user
    std::string cmdline;
    int64_t start_time = 0;  // epoch seconds
};

struct SocketEntry {
    std::string protocol;  // tcp, tcp6, udp, udp6
    std::string address;
    uint32_t port = 0;
    uint32_t pid = 0;  // 0: owner not known
};

struct UserEntry {
    std::string name;
    std::string sid;
    std::string full_name;
    std::string comment;
    std::string home_dir;
    bool detailed = false;  // the flags below were read
    bool disabled = false, locked = false, password_never_expires = false;
    int64_t last_logon = 0;  // epoch seconds, 0: never or not known
    std::vector<std::string> groups;
};

struct AdapterAddresses {
    uint32_t index = 0;
    bool loopback = false;
    bool up = false;
    std::vector<std::string> v4;
    std::vector<std::string> v6;
};

struct ServiceEntry {
    std::string name;
    std::string display_name;
    std::string image_path;  // the executable of its command line, "" when it cannot be told
    uint32_t pid = 0;        // 0 when not running
    bool running = false;
};

enum class RegistryHive { kLocalMachine, kUsers };
enum class RegistryView { kNative, k64, k32 };

struct RegistryValue {
    bool is_number = false;
    bool expandable = false;  // REG_EXPAND_SZ: `text` holds %NAME% references as stored
    std::string text;         // REG_SZ, REG_EXPAND_SZ (as stored), first string of REG_MULTI_SZ
    uint64_t number = 0;
};
using RegistryValues = std::map<std::string, RegistryValue>;

enum class RegistryResult { kOk, kNotFound, kDenied, kFailed };

/* ---- the interface the collectors read the system through ------------------------------------------- */

class WindowsApi {
  public:
    virtual ~WindowsApi() = default;

    virtual bool os_facts(OsFacts *out) const = 0;
    virtual bool memory(MemoryFacts *out) const = 0;
    virtual std::vector<VolumeFacts> fixed_volumes() const = 0;

    // Every process the system lists, in the list's order. False when there is no list at all.
    virtual bool processes(std::vector<ProcessEntry> *out) const = 0;
    // What can be read of one process; `simple` asks for the path only.
    virtual ProcessDetails process_details(uint32_t pid, bool simple) const = 0;

    // Listening TCP and bound UDP sockets, IPv4 and IPv6. False when no table could be read.
    virtual bool sockets(std::vector<SocketEntry> *out) const = 0;

    // Local accounts with their groups. False when the accounts cannot be listed.
    virtual bool users(std::vector<UserEntry> *out) const = 0;

    // Addresses per adapter; *default_index is the interface of the default route (0: none).
    virtual bool adapters(std::vector<AdapterAddresses> *out, uint32_t *default_index) const = 0;

    virtual RegistryResult subkeys(RegistryHive hive, RegistryView view, const std::string &path,
                                   std::vector<std::string> *out) const = 0;
    virtual RegistryResult values(RegistryHive hive, RegistryView view, const std::string &path,
                                  RegistryValues *out) const = 0;

    virtual std::vector<ServiceEntry> services() const = 0;
    // The product version of an executable's version resource, "" when it has none.
    virtual std::string file_version(const std::string &path) const = 0;
    // %NAME% replaced from the environment; the text as it is when it cannot be expanded.
    virtual std::string expand_environment(const std::string &text) const = 0;
    // The Windows folder ("C:\Windows").
    virtual std::string windows_folder() const = 0;
};

// The running system.
const WindowsApi &system_api();

// Account names by SID text, remembered for a while (a process list's run asks for the same few accounts
// over and over, and a domain account's look-up may wait on the network). Failed look-ups are remembered
// too. An entry lasts kLifetimeMs of the library's clock, so a renamed account shows its new name in a
// later run; the table is emptied when it grows past kMaxEntries. Safe to share between threads.
class SidNames {
  public:
    static constexpr int64_t kLifetimeMs = 5 * 60 * 1000;
    static constexpr size_t kMaxEntries = 65536;

    // The name of `sid`, from the table or from `lookup(sid)`, which then fills it.
    template <typename Lookup>
    std::string of(const std::string &sid, Lookup lookup) {
        const int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> hold(lock_);
            const auto it = names_.find(sid);
            if (it != names_.end() && now - it->second.second < kLifetimeMs) return it->second.first;
        }
        std::string name = lookup(sid);  // outside the lock: a slow look-up holds up no other
        std::lock_guard<std::mutex> hold(lock_);
        if (names_.size() >= kMaxEntries) names_.clear();
        names_[sid] = {name, now};
        return name;
    }

  private:
    std::mutex lock_;
    std::unordered_map<std::string, std::pair<std::string, int64_t>> names_;  // sid -> name, when
};

/* ---- the host's files --------------------------------------------------------------------------------- */

// The host view (host_view.h) with Windows paths: "C:\inetpub\wwwroot\web.config" is read at
// R\C\inetpub\wwwroot\web.config under a host root R, so that a test lays out a copy of the files it needs.
class HostFiles {
  public:
    explicit HostFiles(std::string root) : root_(root), view_(std::move(root)) {}
    bool is_real_root() const { return root_.empty(); }
    const std::string &root() const { return root_; }
    const HostView &view() const { return view_; }
    // The path to open for a host path; "" when it is not an absolute "X:\..." path or climbs above its
    // drive.
    std::string at(std::string_view host_path) const { return view_.at(host_path_form(host_path)); }
    // Whole content of a regular file, at most `limit` bytes.
    bool read(std::string_view host_path, std::string *out, size_t limit = HostView::kSmallFile) const {
        return view_.read(host_path_form(host_path), out, limit);
    }
    bool is_file(std::string_view host_path) const { return view_.is_file(host_path_form(host_path)); }
    bool is_dir(std::string_view host_path) const { return view_.is_dir(host_path_form(host_path)); }

  private:
    std::string root_;
    HostView view_;
};

/* ---- helpers ------------------------------------------------------------------------------------------ */

// Epoch seconds of a FILETIME value (100 ns steps since 1601); 0 for 0.
int64_t filetime_epoch(uint64_t filetime);
std::string lower_ascii(std::string_view s);
// The file name of a Windows path (after the last \ or /).
std::string leaf_name(std::string_view path);
// Parent folder of a Windows path, "" for none.
std::string parent_folder(std::string_view path);

/* ---- the collectors: 0 with *out set, -2 nothing found, -1 failure ----------------------------------- */

int collect_host_info(const WindowsApi &api, CollectContext &ctx, cJSON **out);
int collect_host_status(const WindowsApi &api, CollectContext &ctx, cJSON **out);
int collect_processes(const WindowsApi &api, CollectLevel level, CollectContext &ctx, cJSON **out);
int collect_users(const WindowsApi &api, CollectContext &ctx, cJSON **out);
int collect_ports(const WindowsApi &api, CollectContext &ctx, cJSON **out);
int collect_software(const WindowsApi &api, CollectContext &ctx, cJSON **out);
int collect_host_ip(const WindowsApi &api, CollectContext &ctx, cJSON **out);
int collect_ip_list(const WindowsApi &api, CollectContext &ctx, cJSON **out);
// HOST_DATABASE, HOST_WEB_SERVICE, HOST_WEB_SITE, HOST_WEB_FRAME, HOST_WEB_APP.
int collect_services(int32_t type, const WindowsApi &api, const HostFiles &files, CollectContext &ctx,
                     cJSON **out);

/* ---- IIS ---------------------------------------------------------------------------------------------- */

using IisBinding = SiteBinding;
// The application's path joined with the virtual directory's; the physical path with environment
// variables expanded.
using IisPath = WebPath;

struct IisSite {
    std::string name;
    std::string id;
    std::vector<IisBinding> bindings;
    std::vector<IisPath> paths;
};

// The host path of IIS's configuration: <Windows>\System32\inetsrv\config\applicationHost.config.
std::string iis_config_path(const WindowsApi &api);
// Sites of an applicationHost.config text, read with the system's XML reader. False when the text is not
// XML the reader accepts or the reader cannot be had; *why says which.
bool parse_iis_config(const std::string &xml, const WindowsApi &api, std::vector<IisSite> *out,
                      std::string *why);

}  // namespace live
}  // namespace asset_collection

#endif
