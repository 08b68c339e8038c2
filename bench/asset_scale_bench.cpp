// The live collectors on hosts larger than a laptop, each beside its floor: the same files read (and, for
// the account tables, split into lines and fields) with nothing built from them, which no collector can
// beat. Each host is laid out once under a temporary host root: accounts (3,000 and 30,000 users sharing
// groups), nginx site files (1,000 and 10,000), a /proc of 10,000 processes, and 10,000 listening sockets
// held by 100 processes. Every benchmark reports its time per item ("per_item") beside its goal
// ("goal_per_item", both in seconds); the collector's and the floor's per-item times stand side by side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "asset_collection.h"
#include "asset_collection_runtime.h"

namespace {

namespace fs = std::filesystem;

// The folder the hosts are laid out in, removed at exit.
struct Scratch {
    Scratch() {
        // The random number keeps two runs at the same time from sharing a folder.
        std::random_device rd;
        dir = fs::temp_directory_path() / ("asset_scale_" + std::to_string(rd()));
        fs::create_directories(dir);
    }
    ~Scratch() {
        // The error_code overload does not report failures by exception, which in a destructor
        // would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

fs::path scratch() {
    // Created at the first call and destroyed at normal exit, so all hosts share one folder and a
    // run that needs no host creates none.
    static Scratch s;
    return s.dir;
}

void write_file(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Whole file into *out; false when it cannot be read.
bool slurp(const std::string &path, std::string *out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Old text goes first, so one string can serve for many files.
    out->clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The host with `users` accounts: each user has a primary group of its own range and is listed in three
// of `users / 100` shared groups.
fs::path accounts_host(int users) {
    const fs::path root = scratch() / ("users" + std::to_string(users));
    // The group file is written last, so its presence means a finished host. The library may call
    // a benchmark function several times, and the floor uses the same host; later calls find it
    // here.
    if (fs::exists(root / "etc/group")) return root;
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    // Also the divisor below, so users must be at least 100. 3,000 users give 30 groups and 30,000
    // give 300; either way each group ends up with 300 members.
    const int shared = users / 100;
    std::vector<std::string> members(static_cast<size_t>(shared));
    for (int u = 0; u < users; ++u) {
        const std::string name = "user" + std::to_string(u);
        // User 57 gets uid 10057 and gid 1007, the group named primary7.
        passwd += name + ":x:" + std::to_string(10000 + u) + ":" + std::to_string(1000 + u % 50) + ":User " +
                  std::to_string(u) + ",,,:/home/" + name + ":/bin/bash\n";
        for (int k = 0; k < 3; ++k) {
            // With 30 groups, user 57 lands in 9, 22 and 5: 399, 412 and 425 modulo 30. The steps
            // of 13 keep a user's three groups distinct for both sizes in use.
            std::string &m = members[static_cast<size_t>((u * 7 + k * 13) % shared)];
            if (!m.empty()) m += ',';
            m += name;
        }
    }
    std::string group = "root:x:0:\n";
    // The member lists stay empty: these memberships follow only from the gid in passwd, so a
    // user's full set of groups needs both tables.
    for (int g = 0; g < 50; ++g)
        group += "primary" + std::to_string(g) + ":x:" + std::to_string(1000 + g) + ":\n";
    for (int g = 0; g < shared; ++g)
        group += "shared" + std::to_string(g) + ":x:" + std::to_string(5000 + g) + ":" + members[g] + "\n";
    write_file(root / "etc/passwd", passwd);
    write_file(root / "etc/group", group);
    return root;
}

fs::path nginx_host(int files) {
    const fs::path root = scratch() / ("nginx" + std::to_string(files));
    if (fs::exists(root / "etc/nginx/nginx.conf")) return root;
    write_file(root / "etc/nginx/nginx.conf",
               "user www-data;\nevents { worker_connections 768; }\n"
               "http {\n    sendfile on;\n    include /etc/nginx/sites-enabled/*;\n}\n");
    // Each file holds one server block, and the blocks differ only in the number in their names
    // and paths, so every file costs about the same to parse.
    for (int i = 0; i < files; ++i) {
        const std::string n = std::to_string(i);
        write_file(root / "etc/nginx/sites-enabled" / ("site" + n),
                   "server {\n    listen 80;\n    server_name site" + n + ".example.com www.site" + n +
                       ".example.com;\n    root /srv/site" + n +
                       "/public;\n    location /static/ {\n"
                       "        alias /srv/site" +
                       n +
                       "/static/;\n    }\n    location ~ \\.php$ {\n"
                       "        fastcgi_pass unix:/run/php/php-fpm.sock;\n    }\n}\n");
    }
    return root;
}

constexpr int kProcesses = 10000;
constexpr int kSockets = 10000;
constexpr int kSocketOwners = 100;

void proc_common(const fs::path &root) {
    // The boot time is needed to turn a process's start time, counted from boot, into a date. The
    // account with uid 33 below is the one write_process puts in every status file.
    write_file(root / "proc/stat", "cpu  1 2 3 4\nbtime 1714630449\n");
    write_file(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\nwww-data:x:33:33::/var/www:/bin/sh\n");
}

void write_process(const fs::path &root, int pid, int ppid) {
    const fs::path dir = root / "proc" / std::to_string(pid);
    // The 5000 near the end is the start time in clock ticks after boot; at 100 ticks a second
    // that is 50 s after btime, 1714630499.
    write_file(dir / "stat", std::to_string(pid) + " (worker-" + std::to_string(pid % 10) + ") S " +
                                 std::to_string(ppid) +
                                 " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0\n");
    write_file(dir / "status", "Name:\tworker\nUid:\t33\t33\t33\t33\nGid:\t33\t33\t33\t33\n");
    // The explicit length is needed because the text holds null bytes, at which a plain C string
    // would end: 17 + 8 + 5 = 30 bytes, each argument with its terminator. The pid follows as the
    // last argument.
    write_file(dir / "cmdline", std::string("/usr/sbin/worker\0--serve\0--id\0", 30) + std::to_string(pid));
    // The target need not exist, since reading a link only gives its text. An existing link makes
    // this throw, so a pid can be written only once per root.
    fs::create_symlink("/usr/sbin/worker", dir / "exe");
}

fs::path process_host() {
    const fs::path root = scratch() / "processes";
    if (fs::exists(root / "proc/stat")) return root;
    proc_common(root);
    // Pids 100 to 10099: the first is a child of pid 1, which has no folder here, and the rest are
    // children of the first.
    for (int i = 0; i < kProcesses; ++i) write_process(root, 100 + i, i == 0 ? 1 : 100);
    return root;
}

fs::path socket_host() {
    const fs::path root = scratch() / "sockets";
    if (fs::exists(root / "proc/net/tcp")) return root;
    proc_common(root);
    std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (int i = 0; i < kSockets; ++i) {
        char line[192];
        // Row 305 listens (state 0A) on port 10305, hexadecimal 2841, with inode 500305. A row is
        // about 120 characters, well within the buffer.
        std::snprintf(line, sizeof line,
                      "%4d: 00000000:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 33 0 %d 1 "
                      "0000000000000000 100 0 0 10 0\n",
                      i, 10000 + i, 500000 + i);
        tcp += line;
    }
    write_file(root / "proc/net/tcp", tcp);
    // Only a heading line, so these tables list no sockets.
    for (const char *t : {"tcp6", "udp", "udp6"}) write_file(root / "proc/net" / t, "  sl  local_address\n");
    for (int o = 0; o < kSocketOwners; ++o) {
        const int pid = 2000 + o;
        write_process(root, pid, 1);
        const fs::path fd = root / "proc" / std::to_string(pid) / "fd";
        fs::create_directories(fd);
        for (int k = 0; k < kSockets / kSocketOwners; ++k) {
            // Owner o holds the 100 inodes from 500000 + 100 * o, so each inode of the table has
            // one holder: 500305 is descriptor 15 of pid 2003. kSockets must be a multiple of
            // kSocketOwners, or the last sockets would have no owner.
            const int inode = 500000 + o * (kSockets / kSocketOwners) + k;
            fs::create_symlink("socket:[" + std::to_string(inode) + "]", fd / std::to_string(10 + k));
        }
    }
    return root;
}

void report(benchmark::State &state, double items, double goal_seconds) {
    state.counters["items"] = items;
    // A rate over all iterations turned upside down: elapsed time / (items * iterations). 3,000
    // items in 30 ms an iteration give 10 us, shown as 1e-5 s.
    state.counters["per_item"] = benchmark::Counter(
        items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["goal_per_item"] = goal_seconds;
}

// One collection of `type` under `root`, start to finish.
void collect(benchmark::State &state, const fs::path &root, int32_t type, double goal_seconds) {
    asset_collection_set_source(nullptr);
    if (asset_collection_set_host_root(root.c_str()) != 0) {
        state.SkipWithError("host root refused");
        return;
    }
    double items = 0;
    for (auto _ : state) {
        cJSON *doc = nullptr;
        if (get_assetinfo(type, &doc, nullptr, 0, 5, nullptr) != 0) {
            state.SkipWithError("collection failed");
            break;
        }
        // Counted from the document, so per_item is the time per entry the collector returned, not
        // per entry laid out.
        items = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(doc, "list"));
        // Inside the timed loop, so freeing the document counts as part of the collection.
        cJSON_Delete(doc);
    }
    // The host root stays set between calls, so it is put back here, also after a failed
    // collection has left the loop.
    asset_collection_set_host_root(nullptr);
    report(state, items, goal_seconds);
}

/* ---- accounts: 10 us a user -----------------------------------------------------------------------------
 */

constexpr double kUserGoal = 10e-6;

void BM_users(benchmark::State &state) {
    // The host is laid out while the arguments are evaluated, before the timed loop starts.
    collect(state, accounts_host(static_cast<int>(state.range(0))), E_HOST_USER, kUserGoal);
}
// Floor: both tables read and cut into lines and fields.
void BM_users_floor_read_and_split(benchmark::State &state) {
    const fs::path root = accounts_host(static_cast<int>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        size_t fields = 0;
        for (const char *f : {"etc/passwd", "etc/group"}) {
            slurp((root / f).string(), &text);
            // Counting separators visits every character, as a splitter must, but stores no
            // pieces.
            for (const char c : text) fields += c == ':' || c == '\n' || c == ',';
        }
        // Keeps the compiler from dropping the count, which nothing else uses.
        benchmark::DoNotOptimize(fields);
    }
    // The users laid out, without the extra root line.
    report(state, static_cast<double>(state.range(0)), kUserGoal);
}

/* ---- nginx site files: 50 us a file --------------------------------------------------------------------
 */

constexpr double kSiteGoal = 50e-6;

void BM_nginx_sites(benchmark::State &state) {
    collect(state, nginx_host(static_cast<int>(state.range(0))), E_HOST_WEB_SITE, kSiteGoal);
}
// Floor: the folder listed and every site file read.
void BM_nginx_sites_floor_read_files(benchmark::State &state) {
    const fs::path root = nginx_host(static_cast<int>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        size_t bytes = 0;
        slurp((root / "etc/nginx/nginx.conf").string(), &text);
        for (const auto &e : fs::directory_iterator(root / "etc/nginx/sites-enabled")) {
            slurp(e.path().string(), &text);
            bytes += text.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    report(state, static_cast<double>(state.range(0)), kSiteGoal);
}

/* ---- processes: 30 us a process -------------------------------------------------------------------------
 */

constexpr double kProcessGoal = 30e-6;

void BM_processes(benchmark::State &state) {
    collect(state, process_host(), E_HOST_PROCESS, kProcessGoal);
}
// Floor: for every process its stat, status and cmdline read and its executable link read.
void BM_processes_floor_read_files(benchmark::State &state) {
    const fs::path root = process_host();
    std::string text;
    char target[4096];
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto &e : fs::directory_iterator(root / "proc")) {
            const std::string dir = e.path().string();
            // Skips what is not a process, here the stat file. The cast is needed because isdigit
            // is undefined for negative char values.
            if (!std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) continue;
            for (const char *f : {"/stat", "/status", "/cmdline"}) {
                slurp(dir + f, &text);
                bytes += text.size();
            }
            bytes += static_cast<size_t>(::readlink((dir + "/exe").c_str(), target, sizeof target));
        }
        benchmark::DoNotOptimize(bytes);
    }
    report(state, kProcesses, kProcessGoal);
}

/* ---- listening sockets: 5 us a socket ------------------------------------------------------------------
 */

constexpr double kSocketGoal = 5e-6;

void BM_listening_sockets(benchmark::State &state) {
    collect(state, socket_host(), E_HOST_PORT_LISTENING, kSocketGoal);
}
// Floor: the socket table read and every descriptor link of every process read.
void BM_listening_sockets_floor_read_files(benchmark::State &state) {
    const fs::path root = socket_host();
    std::string text;
    char target[4096];
    for (auto _ : state) {
        size_t bytes = 0;
        slurp((root / "proc/net/tcp").string(), &text);
        bytes += text.size();
        for (const auto &e : fs::directory_iterator(root / "proc")) {
            const fs::path fd = e.path() / "fd";
            // Passes over proc/stat and proc/net, which have no fd folder; is_directory answers
            // false for a missing path.
            if (!fs::is_directory(fd)) continue;
            // 100 links in each of 100 processes: the table names only inodes, so finding the
            // holders means reading the links.
            for (const auto &l : fs::directory_iterator(fd))
                bytes += static_cast<size_t>(::readlink(l.path().c_str(), target, sizeof target));
        }
        benchmark::DoNotOptimize(bytes);
    }
    report(state, kSockets, kSocketGoal);
}

}  // namespace

// The sizes are ten times apart: a per_item that rises from the first to the second shows a cost
// growing faster than the number of users. Real time includes waiting for files, and per_item is
// computed from it too.
BENCHMARK(BM_users)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_users_floor_read_and_split)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();
// At the goal, 1,000 files take 50 ms and 10,000 take 500 ms.
BENCHMARK(BM_nginx_sites)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_nginx_sites_floor_read_files)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// At the goal, one collection of the 10,000 processes takes 300 ms.
BENCHMARK(BM_processes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_processes_floor_read_files)->Unit(benchmark::kMillisecond)->UseRealTime();
// At the goal, the 10,000 sockets take 50 ms.
BENCHMARK(BM_listening_sockets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_listening_sockets_floor_read_files)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
