// Delivery of the upload plug-in: 100,000 envelopes of about 1 KB in the outbox delivered by its sender to a
// loopback receiver, beside curl posting the same batches (--data-binary, one process, one reused
// connection) to the same receiver in the same run; and the upload call per envelope beside a bare append
// and fdatasync of the same line. The receiver is a small HTTP/1.1 server in this program (reads each body,
// counts its lines, answers 200), so that neither side waits on a slow receiver. And the sender's peak
// memory while it delivers 100 MB of backlog with batch_max_bytes at 1 GiB, beside the same with the
// default 4 MiB (the floor): the growth of the process's peak resident set over the run (VmHWM, reset
// before it through /proc/self/clear_refs).
//
//   ./build/default/bench/bench_upload
//   ./build/default/bench/bench_upload --benchmark_filter=PeakRss

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nox_siblings.h"
#include "outbox_fill.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEnvelopes = 100000;
constexpr int kBatch = 500;  // the sender's default batch_max_envelopes

std::string envelope(int i) {
    std::string e =
        "{\"send_time\":\"2026-12-24T00:00:00.000Z\",\"send_timestamp\":1798070400000,\"host_uuid\":"
        "\"3052099433\",\"host_ip\":\"10.20.30.40\",\"seq_id\":\"" +
        std::to_string(i) + "\",\"app_name\":\"brim-windows\",\"message\":\"";
    e.append(1024 - e.size() - 2, static_cast<char>('a' + i % 26));
    return e + "\"}";
}

// A loopback HTTP/1.1 receiver: one thread per connection, keep-alive, 200 for every POST.
class Receiver {
  public:
    Receiver() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        accept_.join();
        for (std::thread &t : conns_) t.join();
    }
    int port() const { return port_; }
    long long lines() const { return lines_.load(); }
    void reset() { lines_ = 0; }

  private:
    void run() {
        for (;;) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            conns_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string buf;
        char chunk[1 << 16];
        for (;;) {
            size_t head_end;
            while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0) {
                    close(c);
                    return;
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            size_t length = 0;
            const size_t cl = buf.find("Content-Length:");
            const size_t cl2 = buf.find("content-length:");
            const size_t at = cl != std::string::npos && cl < head_end ? cl : cl2;
            if (at != std::string::npos && at < head_end)
                length = strtoul(buf.c_str() + at + 15, nullptr, 10);
            const size_t total = head_end + 4 + length;
            long long n_lines = 0;
            size_t counted = head_end + 4;
            while (buf.size() < total) {
                for (; counted < buf.size(); counted++) n_lines += buf[counted] == '\n';
                const ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0) {
                    close(c);
                    return;
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            for (; counted < total; counted++) n_lines += buf[counted] == '\n';
            buf.erase(0, total);
            static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (write(c, kOk, sizeof kOk - 1) < 0) {
                close(c);
                return;
            }
            lines_ += n_lines;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> lines_{0};
    std::thread accept_;
    std::vector<std::thread> conns_;  // joined at the end: connections end when their client does
};

struct Setup {
    fs::path root;
    std::unique_ptr<Receiver> receiver;
    void *lib = nullptr;
    double sender_rate = 0;

    Setup() {
        root = fs::temp_directory_path() / ("nox_upload_bench_" + std::to_string(std::random_device()()));
        fs::create_directories(root / "bin");
        fs::create_directories(root / "etc");
        char built[4096];
        wyr_get_agent_root(built, sizeof built);  // the build tree: its bin/ holds the plug-in
        fs::copy_file(fs::path(built) / "bin" / "nox_upload2mgr.2.so", root / "bin" / "nox_upload2mgr.2.so");
        wyr_set_agent_root(root.c_str());
        autolog_init((root / "log").c_str(), 1);
        receiver.reset(new Receiver);
    }
    ~Setup() {
        if (lib != nullptr) {
            reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(lib, "nox_upload2mgr_uninit"))();
        }
        receiver.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(receiver->port()) + "/ingest"; }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The outbox holds `count` envelopes (100,000 by default) in 16 MiB segments, stored by the outbox's own
// append (once per run: the appends are measured below).
bool fill_outbox(benchmark::State &state, int count = kEnvelopes) {
    Setup &s = setup();
    std::string why;
    if (bench_outbox::fill(s.root, s.root / "templates", count, envelope, &why)) return true;
    state.SkipWithError(why.c_str());
    return false;
}

// VmHWM or VmRSS of this process in KiB, from /proc/self/status.
long status_kib(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, strlen(key), key) == 0)
            return strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
    }
    return -1;
}

// The sender delivering the 100 MB outbox with batch_max_bytes = state.range(0) MiB: how much the peak
// resident set grew meanwhile.
void BM_SenderPeakRss(benchmark::State &state) {
    Setup &s = setup();
    const long mib = state.range(0);
    long growth = 0, peak = 0, before = 0;
    if (s.lib == nullptr) {
        // Once: the plug-in, libcurl and the receiver's threads come up on a small outbox, so that what is
        // measured is delivery, not loading.
        if (!fill_outbox(state, 1000)) return;
        std::ofstream(s.root / "etc" / "upload.conf") << "url = " << s.url() << "\n";
        s.receiver->reset();
        s.lib = dll_open("nox_upload2mgr.2.dll");
        if (s.lib == nullptr) {
            state.SkipWithError("nox_upload2mgr.2 cannot be loaded");
            return;
        }
        reinterpret_cast<decltype(&nox_upload2mgr_init)>(dll_get_addr(s.lib, "nox_upload2mgr_init"))();
        while (s.receiver->lines() < 1000) std::this_thread::sleep_for(std::chrono::microseconds(200));
        reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(s.lib, "nox_upload2mgr_uninit"))();
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.root / "var");
        if (!fill_outbox(state)) return;
        std::ofstream(s.root / "etc" / "upload.conf")
            << "url = " << s.url() << "\nbatch_max_bytes = " << mib << "M\n";
        s.receiver->reset();
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current resident set
        before = status_kib("VmRSS:");
        state.ResumeTiming();
        if (s.lib == nullptr) s.lib = dll_open("nox_upload2mgr.2.dll");
        if (s.lib == nullptr) {
            state.SkipWithError("nox_upload2mgr.2 cannot be loaded");
            return;
        }
        reinterpret_cast<decltype(&nox_upload2mgr_init)>(dll_get_addr(s.lib, "nox_upload2mgr_init"))();
        while (s.receiver->lines() < kEnvelopes) std::this_thread::sleep_for(std::chrono::microseconds(200));
        reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(s.lib, "nox_upload2mgr_uninit"))();
        peak = status_kib("VmHWM:");
        growth = peak - before;
    }
    state.counters["batch_max_MiB"] = static_cast<double>(mib);
    state.counters["rss_before_MB"] = before / 1024.0;
    state.counters["rss_peak_MB"] = peak / 1024.0;
    state.counters["peak_growth_MB"] = growth / 1024.0;
}
// 4 MiB (the default) is the floor; 1024 MiB is what is measured.
BENCHMARK(BM_SenderPeakRss)->Arg(4)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SenderDelivers100kEnvelopes(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.root / "var");
        if (!fill_outbox(state)) return;
        std::ofstream(s.root / "etc" / "upload.conf") << "url = " << s.url() << "\n";
        s.receiver->reset();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (s.lib == nullptr) s.lib = dll_open("nox_upload2mgr.2.dll");
        if (s.lib == nullptr) {
            state.SkipWithError("nox_upload2mgr.2 cannot be loaded");
            return;
        }
        reinterpret_cast<decltype(&nox_upload2mgr_init)>(dll_get_addr(s.lib, "nox_upload2mgr_init"))();
        while (s.receiver->lines() < kEnvelopes) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        s.sender_rate = kEnvelopes / secs;
        reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(s.lib, "nox_upload2mgr_uninit"))();
    }
    state.counters["envelopes_per_s"] = s.sender_rate;
    state.counters["MB_per_s"] = s.sender_rate * 1025 / 1e6;
}
BENCHMARK(BM_SenderDelivers100kEnvelopes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same batches of 500 envelopes posted by one curl process (--next between them: one connection).
void BM_CurlPostsTheSameBatches(benchmark::State &state) {
    Setup &s = setup();
    const fs::path dir = s.root / "curl";
    fs::create_directories(dir);
    std::ofstream cfg(dir / "curl.conf");
    for (int b = 0; b * kBatch < kEnvelopes; b++) {
        std::string data;
        for (int i = b * kBatch + 1; i <= (b + 1) * kBatch && i <= kEnvelopes; i++)
            data += envelope(i) + "\n";
        const fs::path f = dir / ("batch" + std::to_string(b));
        std::ofstream(f, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        if (b > 0) cfg << "next\n";
        cfg << "url = \"" << s.url() << "\"\ndata-binary = \"@" << f.string()
            << "\"\nheader = \"Content-Type: application/x-ndjson\"\noutput = \"/dev/null\"\nsilent\n";
    }
    cfg.close();
    double rate = 0;
    for (auto _ : state) {
        s.receiver->reset();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string cmd =
            "env -u http_proxy -u HTTP_PROXY curl -K '" + (dir / "curl.conf").string() + "'";
        if (system(cmd.c_str()) != 0 || s.receiver->lines() != kEnvelopes) {
            state.SkipWithError("curl failed");
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        rate = kEnvelopes / secs;
    }
    state.counters["envelopes_per_s"] = rate;
    state.counters["MB_per_s"] = rate * 1025 / 1e6;
    if (s.sender_rate > 0) state.counters["sender_vs_curl"] = s.sender_rate / rate;
}
BENCHMARK(BM_CurlPostsTheSameBatches)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One `_upload2mgr` call: a durable append of one ~1 KB envelope (no url: the sender only idles).
void BM_UploadCall(benchmark::State &state) {
    Setup &s = setup();
    fs::remove(s.root / "etc" / "upload.conf");
    if (s.lib == nullptr) s.lib = dll_open("nox_upload2mgr.2.dll");
    auto upload = reinterpret_cast<decltype(&_upload2mgr)>(dll_get_addr(s.lib, "_upload2mgr"));
    const std::string e = envelope(7);
    for (auto _ : state) {
        if (upload(1, e.data(), static_cast<uint32_t>(e.size()), 1) != 0) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UploadCall)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the same line and '\n' appended with one write and fdatasync to a file kept open.
void BM_BareAppendAndSync(benchmark::State &state) {
    Setup &s = setup();
    const std::string line = envelope(7) + "\n";
    const int fd = open((s.root / "bare.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (auto _ : state) {
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || fdatasync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppendAndSync)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
