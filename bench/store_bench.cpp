// Delivery into the real store: 100,000 envelopes of about 1 KB in the outbox delivered by the upload
// plug-in's sender into a private ClickHouse (deploy/clickhouse/private-server.sh, schema.sql applied, the
// url and batch settings of deploy/clickhouse/upload.conf.example), beside `clickhouse-client --query
// "INSERT INTO inventory.envelopes FORMAT JSONEachRow"` loading the same lines into the same table in the
// same run. Each side starts from an empty table and ends when the table holds all 100,000 rows.
//
//   ./build/default/bench/bench_store        (skipped with the reason where ClickHouse is not installed)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "nox_siblings.h"
#include "outbox_fill.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEnvelopes = 100000;

// An envelope of about 1 KB with every member the agent sends; its message a small list document.
std::string envelope(int i) {
    // Adding 10 keeps the seconds at two digits, 10 to 59, so the time text stays valid and of one
    // width for every i.
    std::string e =
        "{\"send_time\":\"2026-12-24T00:00:" + std::to_string(10 + i % 50) +
        ".000Z\",\"send_timestamp\":1798070400000,\"host_uuid\":\"3052099433\",\"host_ip\":\"10.20.30.40\","
        "\"ip_list\":\"10.20.30.40,fe80::5cd1:7a2b:3e4f:1a20\",\"seq_id\":\"" +
        std::to_string(i) +
        "\",\"app_name\":\"brim-windows\",\"message\":\"{\\\"count\\\":1,\\\"list\\\":[{\\\"protocol\\\":"
        "\\\"tcp\\\","
        "\\\"local_ip\\\":\\\"0.0.0.0\\\",\\\"local_port\\\":" +
        std::to_string(1024 + i % 60000) + ",\\\"pid\\\":" + std::to_string(i) + ",\\\"process_name\\\":\\\"";
    // The padding brings head and filler to 864 bytes whatever the digits of i take, and the fixed
    // tail adds 163, so every envelope is 1,027 bytes. The head must stay under 864 bytes: the
    // subtraction is unsigned and would wrap to a huge count.
    e.append(1024 - 160 - e.size(), static_cast<char>('a' + i % 26));
    e += "\\\"}],\\\"record_time\\\":\\\"2026-12-24T00:00:00.000Z\\\",\\\"record_timestamp\\\":1798070400000,"
         "\\\"event_id\\\":\\\"HOST_PORT_LISTENING\\\",\\\"event_name\\\":\\\"Host Port Listening\\\"}\"}";
    return e;
}

// Makes one shell word of a path: it's becomes 'it'\''s', where the quoting is closed, an escaped
// quote is added, and the quoting is opened again.
std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One query over the HTTP interface (POST, HTTP/1.0); the body of the answer, or "!" on failure.
std::string http_query(int port, const std::string &query) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connect or a short write leaves the answer empty, which the status check below
    // turns into "!". HTTP/1.0 lets the read loop take the end of the stream as the end of the
    // answer.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string req =
            "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(query.size()) +
            "\r\n\r\n" + query;
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    // The status is tested before the body is cut out, so an error text from the server is never
    // returned as a result. A statement that succeeds without output gives "", which callers can
    // tell from "!".
    if (answer.compare(0, 12, "HTTP/1.0 200") != 0 && answer.compare(0, 12, "HTTP/1.1 200") != 0) return "!";
    return body == std::string::npos ? "!" : answer.substr(body + 4);
}

// The private server, its folders and the loaded plug-in, shared by both benchmarks. A non-empty
// error means that set-up stopped early and the ports may still be 0, so each benchmark looks at
// it before anything else.
struct Setup {
    fs::path root;
    fs::path store;
    std::string server = std::string(NOX_SOURCE_DIR) + "/deploy/clickhouse/private-server.sh";
    std::string error;
    int http = 0;
    int tcp = 0;
    void *lib = nullptr;
    // Kept here rather than in the benchmark so that the client's run, which comes second, can
    // report the ratio of the two; 0 means that the sender has no finished run.
    double sender_rate = 0;

    Setup() {
        root = fs::temp_directory_path() / ("nox_store_bench_" + std::to_string(std::random_device()()));
        store = root / "clickhouse";
        fs::create_directories(root / "bin");
        fs::create_directories(root / "etc");
        char built[4096];
        // The build tree's root has to be read before the agent root is moved to the temporary
        // folder, or the plug-in could no longer be found for the copy.
        wyr_get_agent_root(built, sizeof built);  // the build tree: its bin/ holds the plug-in
        fs::copy_file(fs::path(built) / "bin" / "nox_upload2mgr.2.so", root / "bin" / "nox_upload2mgr.2.so");
        wyr_set_agent_root(root.c_str());
        autolog_init((root / "log").c_str(), 1);
        // The script's output goes to a file so that its first line can serve as the reason shown
        // when the benchmarks are skipped.
        const int rc = system(("bash " + shell_quote(server) + " start " + shell_quote(store.string()) +
                               " > " + shell_quote((root / "start.out").string()) + " 2>&1")
                                  .c_str());
        if (rc != 0) {
            std::ifstream in(root / "start.out");
            std::getline(in, error);
            if (error.empty()) error = "the private ClickHouse did not start";
            return;
        }
        std::ifstream(store / "http_port") >> http;
        std::ifstream(store / "tcp_port") >> tcp;
        const std::string schema = "clickhouse-client --host 127.0.0.1 --port " + std::to_string(tcp) +
                                   " --multiquery < " +
                                   shell_quote(std::string(NOX_SOURCE_DIR) + "/deploy/clickhouse/schema.sql");
        if (system(schema.c_str()) != 0) error = "schema.sql was not applied";
    }
    // Teardown runs from the user of the store down to its files: the plug-in is told to stop
    // while the server still answers, then the server stops, and only then is the folder that
    // holds its data removed. The stop script is called even if the start failed.
    ~Setup() {
        if (lib != nullptr) {
            reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(lib, "nox_upload2mgr_uninit"))();
        }
        if (system(("bash " + shell_quote(server) + " stop " + shell_quote(store.string())).c_str()) != 0) {
            fprintf(stderr, "the private ClickHouse in %s did not stop\n", store.c_str());
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool empty_tables() {
        // TRUNCATE answers with an empty body, so "" is success here. The final count also fails
        // on -1, so a server that does not answer does not pass for an empty table.
        return http_query(http, "TRUNCATE TABLE inventory.envelopes") == "" &&
               http_query(http, "TRUNCATE TABLE inventory.items") == "" && rows() == 0;
    }
    long rows() {
        const std::string n = http_query(http, "SELECT count() FROM inventory.envelopes");
        return n == "!" ? -1 : strtol(n.c_str(), nullptr, 10);
    }
    // The settings of deploy/clickhouse/upload.conf.example, with this store's port.
    std::string upload_conf() const {
        return "url = http://127.0.0.1:" + std::to_string(http) +
               "/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow&input_format_skip_unknown_"
               "fields=1\nbatch_max_envelopes = 10000\nbatch_max_bytes = 8M\n";
    }
};

// Built on the first call, by whichever benchmark runs first, and destroyed at program exit, so
// one server serves both.
Setup &setup() {
    static Setup s;
    return s;
}

// The outbox holds 100,000 envelopes in 16 MiB segments, stored by the outbox's own append (once per run).
bool fill_outbox(benchmark::State &state) {
    Setup &s = setup();
    std::string why;
    if (bench_outbox::fill(s.root, s.root / "templates", kEnvelopes, envelope, &why)) return true;
    state.SkipWithError(why.c_str());
    return false;
}

// A failed count is -1, below n, and so is simply tried again until the limit. The 5 ms pause sets
// how finely the arrival of the last row can be seen in the measured time.
bool wait_rows(Setup &s, long n, double limit_s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (s.rows() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void BM_SenderIntoClickHouse(benchmark::State &state) {
    Setup &s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(s.root / "var");
        if (!fill_outbox(state)) return;
        std::ofstream(s.root / "etc" / "upload.conf") << s.upload_conf();
        if (!s.empty_tables()) {
            state.SkipWithError("the tables were not emptied");
            return;
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (s.lib == nullptr) s.lib = dll_open("nox_upload2mgr.2.dll");
        if (s.lib == nullptr) {
            state.SkipWithError("nox_upload2mgr.2 cannot be loaded");
            return;
        }
        reinterpret_cast<decltype(&nox_upload2mgr_init)>(dll_get_addr(s.lib, "nox_upload2mgr_init"))();
        if (!wait_rows(s, kEnvelopes, 300)) {
            state.SkipWithError("the store did not get every envelope in 300 s");
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        s.sender_rate = kEnvelopes / secs;
        reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(s.lib, "nox_upload2mgr_uninit"))();
    }
    state.counters["envelopes_per_s"] = s.sender_rate;
}
BENCHMARK(BM_SenderIntoClickHouse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the same lines loaded by ClickHouse's own client, in one INSERT.
void BM_ClickHouseClientLoadsTheSameLines(benchmark::State &state) {
    Setup &s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const fs::path lines = s.root / "lines.jsonl";
    {
        // Written once, ahead of the timed loop and with the same i from 1 to 100,000, so the
        // client loads the very lines the outbox held. The inner scope closes the file before the
        // client reads it.
        std::ofstream out(lines, std::ios::binary);
        for (int i = 1; i <= kEnvelopes; i++) out << envelope(i) << "\n";
    }
    const std::string cmd = "clickhouse-client --host 127.0.0.1 --port " + std::to_string(s.tcp) +
                            " --input_format_skip_unknown_fields=1 --query "
                            "'INSERT INTO inventory.envelopes FORMAT JSONEachRow' < " +
                            shell_quote(lines.string());
    double rate = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!s.empty_tables()) {
            state.SkipWithError("the tables were not emptied");
            return;
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        // The count must match exactly, and its query is part of the measured time, as the polling
        // is on the sender's side.
        if (system(cmd.c_str()) != 0 || s.rows() != kEnvelopes) {
            state.SkipWithError("clickhouse-client failed");
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        rate = kEnvelopes / secs;
    }
    const double line_bytes = static_cast<double>(fs::file_size(lines)) / kEnvelopes;
    state.counters["bytes_per_line"] = line_bytes;
    state.counters["envelopes_per_s"] = rate;
    // The line length includes the newline: at 100,000 envelopes a second, 1,028 bytes each give
    // 102.8 MB/s.
    state.counters["MB_per_s"] = rate * line_bytes / 1e6;
    // Above 1 the sender was faster than the client. The counter is left out when the sender's
    // benchmark was filtered out or failed.
    if (s.sender_rate > 0) state.counters["sender_vs_client"] = s.sender_rate / rate;
}
BENCHMARK(BM_ClickHouseClientLoadsTheSameLines)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
