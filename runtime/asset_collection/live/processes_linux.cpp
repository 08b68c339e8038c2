/* Processes and sockets from /proc: the process table (HOST_PROCESS and the service finders), the
 * listening and bound sockets with their owners (HOST_PORT_LISTENING). A process that exits while it is
 * read leaves files that fail to open or read; it is skipped, never a failure of the whole document. */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "linux_host.h"

namespace asset_collection {
namespace live {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_pid_name(std::string_view name, int64_t *pid) {
    uint64_t v = 0;
    if (!parse_u64(name, &v) || v == 0 || v > INT32_MAX) return false;
    *pid = static_cast<int64_t>(v);
    return true;
}

std::vector<int64_t> list_pids(const HostView &host) {
    std::vector<int64_t> pids;
    for (const std::string &name : host.list("/proc")) {
        int64_t pid = 0;
        if (is_pid_name(name, &pid)) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The kernel's mark of its own threads in the flags of /proc/PID/stat (PF_KTHREAD). A kernel thread has
// no executable, no command line and the credentials of the kernel (uid 0), whatever it is called.
constexpr uint64_t kKernelThreadFlag = 0x00200000;

// The fields of /proc/PID/stat that we use. The command name sits in parentheses and may itself hold
// blanks and parentheses, so the fields after it are found from the last ')'. *kernel_thread, where
// given, tells whether the process is one of the kernel's threads.
bool parse_stat(std::string_view text, ProcessInfo *p, uint64_t *start_ticks, bool *kernel_thread = nullptr) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    p->name = printable(text.substr(open + 1, close - open - 1));
    // f[0] is field 3 (state) of proc(5): field N is f[N - 3]. The fields are cut out in place, up to
    // the last one used (f[19], field 22: the start time).
    std::string_view f[20];
    const std::string_view rest = text.substr(close + 1);
    size_t at = 0;
    for (std::string_view &field : f) {
        while (at < rest.size() && is_blank(rest[at])) ++at;
        if (at >= rest.size()) return false;
        const size_t end = std::min(rest.find_first_of(" \t", at), rest.size());
        field = rest.substr(at, end - at);
        at = end;
    }
    uint64_t ppid = 0;
    uint64_t flags = 0;
    if (!parse_u64(f[1], &ppid) || !parse_u64(f[19], start_ticks)) return false;
    p->ppid = static_cast<int64_t>(ppid);
    if (kernel_thread != nullptr)
        *kernel_thread = parse_u64(f[6], &flags) && (flags & kKernelThreadFlag) != 0;
    return true;
}

// The files of one process's /proc folder. On this machine's own /proc a file is opened, read and closed
// and nothing more: what a /proc/PID name leads to is the kernel's, so the check that the path is a
// regular file (a stat of each file) is left out, and a read that returns less than was asked for is the
// end of the file (the kernel hands out the whole of such a file at once). A host root's files are
// another matter: they go through HostView and its checks.
class ProcessFiles {
  public:
    ProcessFiles(const HostView &host, int64_t pid) : host_(host), dir_("/proc/" + std::to_string(pid)) {}
    const std::string &dir() const { return dir_; }

    bool read(const char *name, std::string *out) const {
        if (!host_.is_real_root()) return host_.read(dir_ + "/" + name, out);
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        out->clear();
        bool ok = true;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;  // ESRCH when the process went away under its file, for one
                break;
            }
            if (out->size() + static_cast<size_t>(n) > HostView::kSmallFile) {
                ok = false;
                break;
            }
            out->append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) break;
        }
        ::close(fd);
        return ok;
    }

  private:
    const HostView &host_;
    const std::string dir_;
};

// The first number of the "Uid:" line of /proc/PID/status (real, effective, saved, file system uid).
bool real_uid_of(std::string_view status, uint64_t *uid) {
    size_t at = status.compare(0, 4, "Uid:") == 0 ? 0 : status.find("\nUid:");
    if (at == std::string_view::npos) return false;
    at += status[at] == '\n' ? 5 : 4;
    while (at < status.size() && is_blank(status[at])) ++at;
    const size_t end = std::min(status.find_first_of(" \t\n", at), status.size());
    return end > at && parse_u64(status.substr(at, end - at), uid);
}

std::string command_line(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return printable(text);  // the NULs between arguments become blanks
}

int64_t boot_time(const HostView &host) {
    std::string text;
    if (!host.read("/proc/stat", &text)) return 0;
    for (std::string_view line : split_lines(text)) {
        if (line.compare(0, 6, "btime ") != 0) continue;
        uint64_t v = 0;
        return parse_u64(trim(line.substr(6)), &v) ? static_cast<int64_t>(v) : 0;
    }
    return 0;
}

// The executable's path as the kernel gives it ("" when it cannot be read); " (deleted)" stays.
std::string executable_of(const HostView &host, int64_t pid) {
    std::string target;
    if (!host.read_link("/proc/" + std::to_string(pid) + "/exe", &target)) return std::string();
    return printable(target);
}

constexpr std::string_view kDeleted = " (deleted)";

// Splits the kernel's " (deleted)" mark off *path. On this machine's own /proc the mark is believed only
// when the file the link leads to has no name left (a file may be called "x (deleted)"); a host root's
// links cannot tell, so there the mark is taken as it stands.
bool strip_deleted(const HostView &host, int64_t pid, std::string *path) {
    if (path->size() <= kDeleted.size() ||
        path->compare(path->size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0)
        return false;
    if (host.is_real_root()) {
        struct stat st;
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        if (::stat(link.c_str(), &st) != 0 || st.st_nlink != 0) return false;
    }
    path->resize(path->size() - kDeleted.size());
    return true;
}

// The kernel keeps 15 characters of a command name. Where that is a cut of the executable's name, or of
// the first argument's (a program started through a link to another: clickhouse-server is clickhouse),
// the whole name is given. `args`: the process's command line as read already, null to read it here.
void complete_name(const HostView &host, const std::string &dir, ProcessInfo *p,
                   const std::string *args = nullptr) {
    constexpr size_t kCommMax = 15;
    if (p->name.size() != kCommMax) return;
    const auto extends = [&](const std::string &whole) {
        return whole.size() > kCommMax && whole.compare(0, kCommMax, p->name) == 0;
    };
    std::string whole = base_name(p->path);
    if (!extends(whole)) {
        std::string read_here;
        if (args == nullptr) {
            if (!host.read(dir + "/cmdline", &read_here)) return;
            args = &read_here;
        }
        whole = printable(base_name(std::string_view(args->c_str())));
        if (!extends(whole)) return;
    }
    p->name = std::move(whole);
}

}  // namespace

int read_processes(const HostView &host, bool simple, Pacer &pace, std::vector<ProcessInfo> *out) {
    const int64_t btime = simple ? 0 : boot_time(host);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const UserNames users(host);
    std::string text;
    std::string args;
    for (const int64_t pid : list_pids(host)) {
        if (!pace.step()) return -1;
        const ProcessFiles files(host, pid);
        ProcessInfo p;
        p.pid = pid;
        uint64_t start_ticks = 0;
        bool kernel_thread = false;
        if (!files.read("stat", &text) || !parse_stat(text, &p, &start_ticks, &kernel_thread)) continue;
        if (!simple && btime > 0 && ticks > 0)
            p.start_time = btime + static_cast<int64_t>(start_ticks / ticks);
        if (kernel_thread) {
            // Nothing else of its folder would say more: no executable link, an empty command line, uid 0.
            if (!simple) p.user = users.of(0);
            out->push_back(std::move(p));
            continue;
        }
        p.path = executable_of(host, pid);
        p.deleted = strip_deleted(host, pid, &p.path);
        // The full form reads the command line anyway: the name's completion takes it from there.
        const bool have_args = !simple && files.read("cmdline", &args);
        if (!have_args) args.clear();
        complete_name(host, files.dir(), &p, simple ? nullptr : &args);
        if (!simple) {
            uint64_t uid = 0;
            if (!files.read("status", &text) || !real_uid_of(text, &uid)) continue;
            p.user = users.of(uid);
            if (have_args) p.cmdline = command_line(std::move(args));
        }
        out->push_back(std::move(p));
    }
    return 0;
}

int collect_processes(const HostView &host, CollectLevel level, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    const bool simple = level == CollectLevel::kSimple;
    std::vector<ProcessInfo> procs;
    // Past the time limit the processes read so far are what this run has: they are kept, marked.
    const bool cut_short = read_processes(host, simple, pace, &procs) != 0;
    if (procs.empty()) {
        if (!cut_short) {
            WYR_LOG(LOG_ERR, "asset %s: no process could be read under %s", ctx.type_name(),
                    host.at("/proc").c_str());
        }
        return -1;
    }
    if (cut_short) {
        WYR_LOG(LOG_ERR, "asset %s: the time limit of %d s passed after %zu processes; the list is truncated",
                ctx.type_name(), ctx.time_limit_s(), procs.size());
    }
    json_ptr list = new_array();
    size_t built = 0;
    for (const ProcessInfo &p : procs) {
        if (++built % 100 == 0) ctx.progress();
        cJSON *e = add_object(list.get());
        add_number(e, "pid", static_cast<double>(p.pid));
        add_number(e, "ppid", static_cast<double>(p.ppid));
        add_text(e, "name", p.name);
        if (!simple) {
            add_text(e, "user", p.user);
            add_text(e, "cmdline", p.cmdline);
            add_text(e, "start_time", nox::utc_seconds_text(p.start_time));
        }
        // A deleted executable has no file to digest: its path is not given as the one to hash (where a
        // file now stands under that name, it is another file), but as the one that was deleted.
        add_text(e, "process_path", p.deleted ? std::string() : p.path);
        if (!simple) {
            add_text(e, "process_md5", "");  // filled in by the plug-in
            add_text(e, "deleted_executable", p.deleted ? p.path : std::string());
        }
    }
    *out = list_document(std::move(list), cut_short).release();
    return 0;
}

/* ---- sockets ----------------------------------------------------------------------------------------- */

namespace {

constexpr const char *kTcpListen = "0A";
constexpr const char *kUdpUnconnected = "07";

// "0100007F:1F90" -> 127.0.0.1, 8080. The kernel prints each 32-bit word of the address in the host's
// byte order, so the words are turned back into memory order the same way.
bool parse_endpoint(std::string_view text, bool v6, std::string *address, uint32_t *port) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    uint64_t p = 0;
    if (!parse_u64(text.substr(colon + 1), &p, 16) || p > 65535) return false;
    const size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    unsigned char bytes[16];
    for (size_t w = 0; w < words; ++w) {
        uint64_t v = 0;
        if (!parse_u64(hex.substr(w * 8, 8), &v, 16)) return false;
        const uint32_t word = static_cast<uint32_t>(v);
        std::memcpy(bytes + w * 4, &word, 4);
    }
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf) == nullptr) return false;
    *address = buf;
    *port = static_cast<uint32_t>(p);
    return true;
}

// Every descriptor link of one process on this machine's own /proc, each read relative to the open fd
// folder (no path to walk per descriptor). A process that exits meanwhile just ends the list.
template <typename Fn>
void for_each_fd_link(int64_t pid, Fn fn) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%lld/fd", static_cast<long long>(pid));
    const int dir_fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR *dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    char target[PATH_MAX];
    while (const struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;  // closed meanwhile
        fn(std::string_view(target, static_cast<size_t>(n)));
    }
    ::closedir(dir);  // closes dir_fd too
}

void read_socket_table(const HostView &host, const char *file, const char *protocol, bool v6, bool tcp,
                       Pacer &pace, bool *expired, std::vector<SocketInfo> *out) {
    std::string text;
    if (!host.read(std::string("/proc/net/") + file, &text, HostView::kLargeFile)) return;
    const auto lines = split_lines(text);
    for (size_t i = 1; i < lines.size(); ++i) {  // line 0 holds the column names
        if (!pace.step()) {
            *expired = true;
            return;
        }
        const auto f = split_fields(lines[i]);
        if (f.size() < 10) continue;
        if (f[3] != (tcp ? kTcpListen : kUdpUnconnected)) continue;
        SocketInfo s;
        s.protocol = protocol;
        if (!parse_endpoint(f[1], v6, &s.address, &s.port) || s.port == 0) continue;
        parse_u64(f[9], &s.inode);
        out->push_back(std::move(s));
    }
}

}  // namespace

int read_listening_sockets(const HostView &host, Pacer &pace, std::vector<SocketInfo> *out) {
    static const struct {
        const char *file;
        const char *protocol;
        bool v6;
        bool tcp;
    } kTables[] = {
        {"tcp", "tcp", false, true},
        {"tcp6", "tcp6", true, true},
        {"udp", "udp", false, false},
        {"udp6", "udp6", true, false},
    };
    bool expired = false;
    for (const auto &t : kTables) {
        // A host root's tables exist only as files; this machine's own are asked of the kernel.
        if (host.is_real_root()) {
            const SockDiagResult r =
                read_sockets_sock_diag(t.v6 ? AF_INET6 : AF_INET, t.tcp, t.protocol, pace, out);
            if (r == SockDiagResult::kExpired) return -1;
            if (r == SockDiagResult::kRead) continue;
        }
        read_socket_table(host, t.file, t.protocol, t.v6, t.tcp, pace, &expired, out);
        if (expired) return -1;
    }
    return 0;
}

int read_sockets(const HostView &host, Pacer &pace, std::vector<SocketInfo> *out) {
    if (read_listening_sockets(host, pace, out) != 0) return -1;

    // Owners: the processes holding a descriptor of each socket; the lowest pid of those stands for it
    // (the master of a server whose workers share the socket).
    std::unordered_map<uint64_t, int64_t> owner;
    for (const SocketInfo &s : *out) {
        if (s.inode != 0) owner.emplace(s.inode, 0);
    }
    if (!owner.empty()) {
        // Pids come in rising order, so the first holder found is the lowest, and the walk ends as soon
        // as every socket has one.
        size_t unowned = owner.size();
        const auto holds = [&](int64_t pid, std::string_view target) {
            if (target.size() < 10 || target.compare(0, 8, "socket:[") != 0 || target.back() != ']') return;
            uint64_t inode = 0;
            if (!parse_u64(target.substr(8, target.size() - 9), &inode)) return;
            const auto it = owner.find(inode);
            if (it != owner.end() && it->second == 0) {
                it->second = pid;
                --unowned;
            }
        };
        std::string target;
        for (const int64_t pid : list_pids(host)) {
            if (!pace.step()) return -1;
            if (host.is_real_root()) {
                for_each_fd_link(pid, [&](std::string_view link) { holds(pid, link); });
            } else {
                const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
                for (const std::string &fd : host.list(fd_dir)) {
                    if (!host.read_link(fd_dir + "/" + fd, &target)) continue;  // closed meanwhile
                    holds(pid, target);
                }
            }
            if (unowned == 0) break;
        }
        for (SocketInfo &s : *out) {
            if (s.inode != 0) s.pid = owner[s.inode];
        }
    }
    return 0;
}

int collect_ports(const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<SocketInfo> sockets;
    if (read_sockets(host, pace, &sockets) != 0) return -1;
    if (sockets.empty()) return -2;
    std::unordered_map<int64_t, std::pair<std::string, std::string>> named;  // pid -> name, path
    std::string text;
    json_ptr list = new_array();
    for (const SocketInfo &s : sockets) {
        if (!pace.step()) return -1;
        cJSON *e = add_object(list.get());
        add_text(e, "protocol", s.protocol);
        add_text(e, "local_ip", s.address);
        add_number(e, "local_port", s.port);
        if (s.pid == 0) continue;  // owner hidden from this user, or gone
        auto it = named.find(s.pid);
        if (it == named.end()) {
            ProcessInfo p;
            uint64_t ticks = 0;
            const std::string dir = "/proc/" + std::to_string(s.pid);
            if (host.read(dir + "/stat", &text)) parse_stat(text, &p, &ticks);
            const std::string kernel_path = executable_of(host, s.pid);  // " (deleted)" shown as it is
            p.path = kernel_path;
            strip_deleted(host, s.pid, &p.path);
            complete_name(host, dir, &p);
            it = named.emplace(s.pid, std::make_pair(p.name, kernel_path)).first;
        }
        add_number(e, "pid", static_cast<double>(s.pid));
        add_text(e, "process_name", it->second.first);
        add_text(e, "process_path", it->second.second);
    }
    *out = list_document(std::move(list)).release();
    return 0;
}

}  // namespace live
}  // namespace asset_collection
