// Change-driven collection, measured. BM_ChangeLatency runs the plug-in's minute tick on the real clock
// (get_upload_asset_flag once a minute, each flagged type collected and its document appended to an outbox
// file and synced, as the plug-in's envelope is) against a laid-out host root, and makes, at a random
// phase of the tick, the three kinds of change: dpkg's status file rewritten as dpkg does (status-new
// renamed over it), an account added by rename, a socket listening. It reports each kind's seconds from
// the change to its document in the outbox beside the goal (75 s) and the floor (the tick itself cannot
// do better than the settle period, 10 s, plus the wait for the next tick); then 300 package changes 100 ms
// apart, with the envelopes of HOST_SOFTWARE they gave (goal: at most 2). It takes about four minutes.
// The rows in the store are not measured here (see bench_store for the delivery's own cost).
//
// BM_IdleLook is the idle cost: one minute tick's look at the watches of this machine's real root (the
// inotify descriptor read, the listening sockets' fingerprint), beside the goal of 0.1 % of a minute; it
// reports how many inotify watches the library holds on this host. BM_SocketFingerprint compares the
// two ways of reading the listening sockets for the fingerprint: sock_diag and /proc/net.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asset_collection.h"
#include "asset_collection_runtime.h"
#include "live/linux_host.h"
#include "wyr_runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Scratch {
    Scratch() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("asset_watch_" + std::to_string(rd()));
        fs::create_directories(dir / "agent/etc");
        fs::create_directories(dir / "host");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

void write_text(const fs::path &p, const std::string &text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

void replace_by_rename(const fs::path &p, const std::string &text) {
    write_text(p.string() + "-new", text);
    fs::rename(p.string() + "-new", p);
}

// The inotify watches this process holds, from /proc/self/fdinfo.
int inotify_watches() {
    int count = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (ec || target.string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        std::string line;
        while (std::getline(info, line)) count += line.compare(0, 11, "inotify wd:") == 0 ? 1 : 0;
    }
    return count;
}

const std::string kTcpHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
std::string tcp_line(int n, int port, int inode) {
    char buf[200];
    std::snprintf(
        buf, sizeof buf,
        "%4d: 00000000:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 %d 1 0 "
        "100 0 0 10 0\n",
        n, port, inode);
    return buf;
}

// The plug-in's minute tick: the flags taken, each flagged type collected and appended to the outbox.
class Tick {
  public:
    explicit Tick(const fs::path &outbox) : outbox_(outbox) {
        thread_ = std::thread([this] { run(); });
    }
    ~Tick() {
        stop_ = true;
        thread_.join();
    }
    // When a document of `type` last reached the outbox, and how many did since `since`.
    Clock::time_point last(int32_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_[type];
    }
    int count_since(int32_t type, Clock::time_point since) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto &u : uploads_) n += u.first == type && u.second >= since ? 1 : 0;
        return n;
    }

  private:
    void run() {
        auto next = Clock::now() + std::chrono::seconds(60);
        while (!stop_) {
            if (Clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            next += std::chrono::seconds(60);
            const uint32_t flags = get_upload_asset_flag();
            for (int32_t type = 0; type < 32; ++type) {
                if ((flags & (1u << type)) == 0) continue;
                cJSON *doc = nullptr;
                if (get_assetinfo(type, &doc, nullptr, 0, 5, nullptr) != 0) continue;
                char *text = cJSON_PrintUnformatted(doc);
                cJSON_Delete(doc);
                const int fd = ::open(outbox_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    (void)!::write(fd, text, std::strlen(text));
                    ::fsync(fd);
                    ::close(fd);
                }
                std::free(text);
                std::lock_guard<std::mutex> lock(mutex_);
                last_[type] = Clock::now();
                uploads_.emplace_back(type, last_[type]);
            }
        }
    }

    fs::path outbox_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Clock::time_point last_[32] = {};
    std::vector<std::pair<int32_t, Clock::time_point>> uploads_;
    std::thread thread_;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_ChangeLatency(benchmark::State &state) {
    Scratch scratch;
    const fs::path host = scratch.dir / "host";
    fs::copy(NOX_HOSTFS_DIR, host, fs::copy_options::recursive);
    fs::create_directories(host / "var/lib/dpkg/info");
    wyr_set_agent_root((scratch.dir / "agent").c_str());
    asset_collection_set_source(nullptr);
    asset_collection_set_host_root(host.c_str());
    (void)get_upload_asset_flag();  // the watches set, what is there taken as known
    for (auto _ : state) {
        Tick tick(scratch.dir / "outbox");
        std::mt19937 rng(std::random_device{}());
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 59000)(rng)));
        const Clock::time_point changed = Clock::now();
        replace_by_rename(host / "var/lib/dpkg/status",
                          "Package: new\nStatus: install ok installed\nVersion: 1\n");
        replace_by_rename(host / "etc/passwd",
                          "root:x:0:0:root:/root:/bin/bash\nnew:x:1500:1500::/home/new:/bin/sh\n");
        write_text(host / "proc/net/tcp", kTcpHead + tcp_line(0, 80, 1001) + tcp_line(1, 44322, 9001));
        const int32_t kinds[] = {E_HOST_SOFTWARE, E_HOST_USER, E_HOST_PORT_LISTENING};
        double latency[3] = {0, 0, 0};
        const Clock::time_point give_up = changed + std::chrono::seconds(200);
        for (int i = 0; i < 3; ++i) {
            while (tick.last(kinds[i]) < changed && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            latency[i] = tick.last(kinds[i]) < changed ? -1 : seconds(tick.last(kinds[i]) - changed);
        }
        // The burst: 300 packages, a status rewrite and a file list each, 100 ms apart.
        const Clock::time_point burst = Clock::now();
        for (int i = 0; i < 300; ++i) {
            write_text(host / "var/lib/dpkg/info" / ("p" + std::to_string(i) + ".list"), "/usr/bin/p\n");
            replace_by_rename(host / "var/lib/dpkg/status",
                              "Package: p" + std::to_string(i) + "\nVersion: 1\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const Clock::time_point burst_end = Clock::now();
        while (tick.last(E_HOST_SOFTWARE) < burst_end && Clock::now() < burst_end + std::chrono::seconds(150))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(61));  // and one tick more: no late envelope
        state.SetIterationTime(seconds(Clock::now() - changed));
        state.counters["software_s"] = latency[0];
        state.counters["user_s"] = latency[1];
        state.counters["ports_s"] = latency[2];
        state.counters["goal_s"] = 75;
        state.counters["floor_s"] = 10;
        state.counters["burst_envelopes"] = tick.count_since(E_HOST_SOFTWARE, burst);
        state.counters["burst_goal"] = 2;
    }
    asset_collection_set_host_root(nullptr);
}
BENCHMARK(BM_ChangeLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The library's clock for the idle look: a minute passes at each call, so every look takes the fingerprint.
std::atomic<int64_t> g_now{1000000};
int64_t minute_clock() {
    return g_now.load();
}

void BM_IdleLook(benchmark::State &state) {
    Scratch scratch;
    wyr_set_agent_root((scratch.dir / "agent").c_str());
    asset_collection_set_source(nullptr);
    asset_collection_set_host_root(nullptr);
    asset_collection_set_clock(&minute_clock);
    (void)get_upload_asset_flag();
    for (auto _ : state) {
        g_now += 60000;
        benchmark::DoNotOptimize(get_upload_asset_flag());
    }
    state.counters["inotify_watches"] = inotify_watches();
    // The share of a minute one look takes (goal 0.1 %).
    state.counters["goal_per_look_s"] = 0.06;
    asset_collection_set_clock(nullptr);
}
BENCHMARK(BM_IdleLook)->Unit(benchmark::kMicrosecond);

void BM_SocketFingerprint(benchmark::State &state) {
    // Root "" asks the kernel (sock_diag); "/" reads /proc/net/{tcp,tcp6,udp,udp6} as files.
    const asset_collection::live::HostView host(state.range(0) == 0 ? "" : "/");
    state.SetLabel(state.range(0) == 0 ? "sock_diag" : "/proc/net");
    size_t n = 0;
    for (auto _ : state) {
        asset_collection::CollectContext ctx("HOST_PORT_LISTENING", nullptr, 0);
        asset_collection::live::Pacer pace(ctx);
        std::vector<asset_collection::live::SocketInfo> sockets;
        asset_collection::live::read_listening_sockets(host, pace, &sockets);
        n = sockets.size();
        benchmark::DoNotOptimize(sockets.data());
    }
    state.counters["sockets"] = static_cast<double>(n);
}
BENCHMARK(BM_SocketFingerprint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
