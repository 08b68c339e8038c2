/* What the Linux collectors share beyond host_view.h and json_build.h: text helpers, and the process and
 * account tables that several asset types are built from. */
#ifndef AC_LINUX_HOST_H
#define AC_LINUX_HOST_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <cjson/cJSON.h>

#include "ac_internal.h"
#include "host_view.h"
#include "json_build.h"
#include "json_ptr.h"
#include "utc_text.h"

namespace asset_collection {
namespace live {

using nox::json_ptr;

// Text helpers beyond those of host_view.h.
std::string base_name(std::string_view path);

// Local accounts from /etc/passwd and /etc/group.
struct Account {
    std::string name;
    uint64_t uid = 0;
    uint64_t gid = 0;
    std::string gecos;
    std::string home;
    std::string shell;
};
struct GroupEntry {
    std::string name;
    uint64_t gid = 0;
    std::vector<std::string> members;
};
std::vector<Account> read_accounts(const HostView &host);
// What /etc/shadow says of an account's state; the password hashes themselves are never kept.
struct ShadowEntry {
    bool locked = false;       // the password field begins with '!' or '*': no password login (passwd -S: L)
    int64_t last_change = -1;  // days since 1970: -1 not set, 0 a change is demanded at the next login
    int64_t expires = -1;      // days since 1970 from which the account is disabled; -1 never
};
// Account name -> its shadow entry. False when the file cannot be read (a user without the right to).
bool read_shadow(const HostView &host, std::unordered_map<std::string, ShadowEntry> *out);
std::vector<GroupEntry> read_groups(const HostView &host);
// uid -> name; a uid without an account shows as its number.
class UserNames {
  public:
    explicit UserNames(const HostView &host);
    std::string of(uint64_t uid) const;

  private:
    std::unordered_map<uint64_t, std::string> names_;
};

// One process as /proc shows it.
struct ProcessInfo {
    int64_t pid = 0;
    int64_t ppid = 0;
    std::string name;      // the executable's name (the kernel's command name is cut at 15 characters)
    std::string path;      // executable; empty when it cannot be read (kernel thread, no permission)
    bool deleted = false;  // the executable was deleted or replaced since it started: `path` is where it was
    std::string user;      // empty in the simple form
    std::string cmdline;   // empty in the simple form
    int64_t start_time = 0;  // epoch seconds; 0 when unknown or in the simple form
};
// Reads every process; one that vanishes or cannot be read is skipped. -1 when the time limit passed.
int read_processes(const HostView &host, bool simple, Pacer &pace, std::vector<ProcessInfo> *out);

// One listening TCP or bound UDP socket.
struct SocketInfo {
    std::string protocol;  // tcp, tcp6, udp, udp6
    std::string address;
    uint32_t port = 0;
    uint64_t inode = 0;
    int64_t pid = 0;  // 0: owner not known
};
// Reads the listening TCP and bound UDP sockets and the owners' pids from /proc/*/fd: on this machine's
// own root through sock_diag, else (and wherever sock_diag cannot answer) from /proc/net/{tcp,tcp6,udp,
// udp6}. -1 on the time limit.
int read_sockets(const HostView &host, Pacer &pace, std::vector<SocketInfo> *out);

// The same sockets without their owners (pid 0): what the sockets are, at the cost of the tables alone.
int read_listening_sockets(const HostView &host, Pacer &pace, std::vector<SocketInfo> *out);

// One family's (AF_INET, AF_INET6) listening TCP or bound UDP sockets through netlink sock_diag, appended
// to *out. kUnavailable, with nothing appended, when the kernel gives no whole answer.
enum class SockDiagResult { kRead, kUnavailable, kExpired };
SockDiagResult read_sockets_sock_diag(int family, bool tcp, const char *protocol, Pacer &pace,
                                      std::vector<SocketInfo> *out);

// Installed dpkg packages: name -> version. False when there is no package database.
bool read_package_versions(const HostView &host, std::unordered_map<std::string, std::string> *out);

// Installed rpm packages, read through the host's librpm when it can be loaded.
struct RpmPackage {
    std::string name, version, architecture, vendor;
    int64_t install_time = 0;  // epoch seconds
    uint64_t size_bytes = 0;   // of its installed files
};
// The folder of the host's rpm database ("" when there is none).
std::string rpm_database_path(const HostView &host);
// 0 with *out appended; -2 when librpm is not there to read it (logged once); -1 when the database cannot be
// opened or the time limit passed.
int read_rpm_packages(const HostView &host, const std::string &db_dir, Pacer &pace,
                      std::vector<RpmPackage> *out);

// The collectors, one per asset type: 0 with *out set, -2 nothing found, -1 failure.
int collect_host_info(const HostView &host, CollectContext &ctx, cJSON **out);
int collect_host_status(const HostView &host, CollectContext &ctx, cJSON **out);
int collect_processes(const HostView &host, CollectLevel level, CollectContext &ctx, cJSON **out);
int collect_users(const HostView &host, CollectContext &ctx, cJSON **out);
int collect_ports(const HostView &host, CollectContext &ctx, cJSON **out);
int collect_software(const HostView &host, CollectContext &ctx, cJSON **out);
int collect_host_ip(const HostView &host, CollectContext &ctx, cJSON **out);
int collect_ip_list(const HostView &host, CollectContext &ctx, cJSON **out);
// HOST_DATABASE, HOST_WEB_SERVICE, HOST_WEB_SITE, HOST_WEB_FRAME, HOST_WEB_APP.
int collect_services(int32_t type, const HostView &host, CollectContext &ctx, cJSON **out);

}  // namespace live
}  // namespace asset_collection

#endif
