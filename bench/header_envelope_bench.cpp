// Cost of the header snapshot that every envelope and other plug-ins take, on 1 to 16 threads at once,
// beside the bare atomic add and clock read it rests on; of the snapshot at a block boundary of the
// sequence file's marks, with the mark stored by the snapshot itself and by the store thread, and the
// percentiles of the one that asks the store thread while many threads take snapshots; and of building
// an envelope around documents of 10 KB, 1 MB and 10 MB, beside a bare unformatted print of the same
// document.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "envelope.h"
#include "host_state.h"
#include "os.h"
#include "seq_file.h"
#include "test_hooks.h"
#include "wyr_runtime.h"

namespace {

// An agent root of its own for the sequence file, which the snapshots' marks are stored in, beside the
// benchmark program, as an agent root would be on its disk: one fixed folder, emptied at each start, so
// that a run that ends early (a reporter that aborts) leaves nothing that piles up.
std::filesystem::path bench_root;

void set_up_root(const char *program) {
    std::error_code ec;
    bench_root =
        std::filesystem::absolute(std::filesystem::path(program).parent_path(), ec) / "header_bench_root";
    std::filesystem::remove_all(bench_root, ec);
    std::filesystem::create_directories(bench_root / "bin");
    std::filesystem::create_directories(bench_root / "var" / "data");
    wyr_set_agent_root(bench_root.string().c_str());
}

// A header as start-up leaves it, with the plain runtime's lock and the debug lines dropped, and the
// sequence number loaded (its first mark stored).
void set_up_header(const char *program) {
    wyr_autolog_set_level(LOG_INFO);
    set_up_root(program);
    host_state_ctx &ctx = g_host_state_ctx;
    th_mutex_init(&ctx.qor_header_mutex);
    load_seq_at_startup(&ctx);
    snprintf(ctx.host_uuid, sizeof ctx.host_uuid, "%u", 3735928559u);
    snprintf(ctx.host_ip, sizeof ctx.host_ip, "%s", "10.20.30.40");
    snprintf(ctx.ip_list, sizeof ctx.ip_list, "%s", "10.20.30.40,fe80::5cd1:7a2b:3e4f:1a20,192.168.7.2");
    ctx.tz_seconds = 3600;
    ctx.init_done.store(1);
}

// Other plug-ins reach the snapshot through the address they looked up: call it the same way, so the
// compiler can neither inline it nor hoist anything out of the loop.
int32_t (*volatile snapshot_entry)(log_qor_header *) = &get_log_qor_header_util;

void BM_HeaderSnapshot(benchmark::State &state) {
    log_qor_header snap{};
    int32_t (*const entry)(log_qor_header *) = snapshot_entry;
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry(&snap));
        benchmark::DoNotOptimize(snap.seq_id);
    }
}
BENCHMARK(BM_HeaderSnapshot)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)->UseRealTime();

// The floor: what a snapshot cannot do without, one atomic fetch-and-add of a shared counter and one
// reading of the wall clock.
std::atomic<uint64_t> bare_counter{0};

void BM_BareFetchAddAndClock(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
        benchmark::DoNotOptimize(bare_counter.fetch_add(1));
    }
}
BENCHMARK(BM_BareFetchAddAndClock)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

// The snapshot that meets a block boundary of the sequence file's marks: the wall time of that one
// snapshot, on a real file in the bench root (its folder synced as the agent's is). Each round moves the
// number straight to the boundary; the stores between rounds are not timed.
double time_one_snapshot() {
    log_qor_header snap{};
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = get_log_qor_header_util(&snap);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    return std::chrono::duration<double>(t1 - t0).count();
}

// Starts the store thread (once) and waits a little for it to serve; false, with the benchmark skipped,
// when it does not.
bool store_thread_started(benchmark::State &state) {
    start_seq_store_thread();
    for (int i = 0; i < 1000 && !seq_store_thread_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (seq_store_thread_running()) return true;
    state.SkipWithError("the store thread did not start");
    return false;
}

// Without the store thread (the plug-in's way before it, and its way when the thread cannot be started):
// the snapshot at the stored mark stores the next mark itself, waiting for its two syncs.
void BM_SnapshotAtBlockBoundary_CallerStores(benchmark::State &state) {
    if (seq_store_thread_running()) {
        state.SkipWithError("the store thread runs already; run this case first");
        return;
    }
    for (auto _ : state) {
        uint64_t mark = 0;
        read_seq_from_file(&mark);
        seq_id_store(&g_host_state_ctx, mark);
        state.SetIterationTime(time_one_snapshot());
    }
}
BENCHMARK(BM_SnapshotAtBlockBoundary_CallerStores)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// With the store thread: the snapshot at half the block asks it for the next mark and goes on; the one
// at the old mark then finds the new one stored. Both are timed together, per round.
void BM_SnapshotAtBlockBoundary_StoreThread(benchmark::State &state) {
    if (!store_thread_started(state)) return;
    for (auto _ : state) {
        seq_store_thread_wait_idle();
        uint64_t mark = 0;
        read_seq_from_file(&mark);
        seq_id_store(&g_host_state_ctx, seq_refill_at.load());
        double t = time_one_snapshot();
        seq_store_thread_wait_idle();
        seq_id_store(&g_host_state_ctx, mark);
        t += time_one_snapshot();
        state.SetIterationTime(t);
    }
}
BENCHMARK(BM_SnapshotAtBlockBoundary_StoreThread)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The snapshot that asks the store thread for the next mark, under load: range(0) threads take snapshots
// as fast as they can, as other plug-ins' threads and IPC collections do at once. Each snapshot notes the
// refill point before it; the one whose number is that point is the round's boundary snapshot, the one
// that asks the store thread for the next mark, and its wall time is kept, beside every 64th other
// snapshot's (the floor: the common path, on the same threads under the same load). Between rounds the
// number is moved on to just before the refill point once the store is done, so the rounds follow one
// another as under a steady stream of snapshots (the store thread watching for requests). The figures
// are the rounds' percentiles, beside the goal for the boundary's p99 (goal_p99_us).
constexpr double kBoundaryGoalP99Us = 20.0;

double percentile_us(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i] * 1e6;
}

struct LoadRecord {
    std::vector<double> boundary;
    std::vector<double> floor;
};

void BM_SnapshotAtBlockBoundary_UnderLoad(benchmark::State &state) {
    if (!store_thread_started(state)) return;
    const int threads = static_cast<int>(state.range(0));
    std::vector<LoadRecord> records(static_cast<size_t>(threads));
    std::atomic<bool> stop{false};
    std::atomic<int> rounds_seen{0};
    seq_store_thread_wait_idle();
    seq_id_store(&g_host_state_ctx, seq_refill_at.load() - 256);
    std::vector<std::thread> load;
    for (int i = 0; i < threads; i++)
        load.emplace_back([&, i] {
            LoadRecord &rec = records[static_cast<size_t>(i)];
            rec.boundary.reserve(4096);
            rec.floor.reserve(1 << 16);
            log_qor_header snap{};
            for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); k++) {
                const uint64_t refill = seq_refill_at.load(std::memory_order_relaxed);
                const auto t0 = std::chrono::steady_clock::now();
                get_log_qor_header_util(&snap);
                const auto t1 = std::chrono::steady_clock::now();
                const double t = std::chrono::duration<double>(t1 - t0).count();
                if (snap.seq_id == refill) {
                    rec.boundary.push_back(t);
                    rounds_seen.fetch_add(1);
                } else if (k % 64 == 0 && rec.floor.size() < rec.floor.capacity()) {
                    rec.floor.push_back(t);
                }
            }
        });
    int seen = 0;
    for (auto _ : state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rounds_seen.load() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        seen = rounds_seen.load();
        seq_store_thread_wait_idle();
        // Only forward: a number given twice here would count as two boundary snapshots.
        const uint64_t next = seq_refill_at.load() - 256;
        if (seq_id_load(&g_host_state_ctx) < next) seq_id_store(&g_host_state_ctx, next);
        state.SetIterationTime(1e-6);
    }
    stop.store(true);
    for (std::thread &t : load) t.join();
    seq_store_thread_wait_idle();
    std::vector<double> boundary;
    std::vector<double> floor;
    for (const LoadRecord &r : records) {
        boundary.insert(boundary.end(), r.boundary.begin(), r.boundary.end());
        floor.insert(floor.end(), r.floor.begin(), r.floor.end());
    }
    state.counters["rounds"] = static_cast<double>(boundary.size());
    state.counters["boundary_p50_us"] = percentile_us(boundary, 0.50);
    state.counters["boundary_p99_us"] = percentile_us(boundary, 0.99);
    state.counters["floor_p50_us"] = percentile_us(floor, 0.50);
    state.counters["floor_p99_us"] = percentile_us(floor, 0.99);
    state.counters["goal_p99_us"] = kBoundaryGoalP99Us;
}
BENCHMARK(BM_SnapshotAtBlockBoundary_UnderLoad)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A process inventory of about `bytes` printed bytes: many small objects of texts and numbers, the shape
// the asset library hands out.
cJSON *make_document(size_t bytes) {
    cJSON *doc = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(doc, "list");
    size_t size = 16;
    for (int i = 0; size < bytes; i++) {
        cJSON *p = cJSON_CreateObject();
        const std::string name = "svc" + std::to_string(i) + ".exe";
        cJSON_AddStringToObject(p, "process_name", name.c_str());
        cJSON_AddStringToObject(p, "process_path", ("C:\\Program Files\\Vendor\\" + name).c_str());
        cJSON_AddNumberToObject(p, "pid", 1000 + i);
        cJSON_AddNumberToObject(p, "ppid", 4);
        cJSON_AddStringToObject(p, "process_md5", "d41d8cd98f00b204e9800998ecf8427e");
        cJSON_AddStringToObject(p, "cmdline", ("\"" + name + "\" -k netsvcs -p -s Schedule").c_str());
        char *printed = cJSON_PrintUnformatted(p);
        size += strlen(printed) + 1;
        free(printed);
        cJSON_AddItemToArray(list, p);
    }
    return doc;
}

void drop_stamps(cJSON *doc) {
    for (const char *m : {"record_time", "record_timestamp", "event_id", "event_name"})
        cJSON_DeleteItemFromObject(doc, m);
}

void BM_FormatInfo(benchmark::State &state) {
    cJSON *doc = make_document(static_cast<size_t>(state.range(0)));
    char *probe = nullptr;
    if (format_info(E_HOST_PROCESS, doc, &probe) != 0) state.SkipWithError("format_info failed");
    state.counters["envelope_bytes"] = probe != nullptr ? static_cast<double>(strlen(probe)) : 0.0;
    free(probe);
    drop_stamps(doc);
    for (auto _ : state) {
        char *text = nullptr;
        benchmark::DoNotOptimize(format_info(E_HOST_PROCESS, doc, &text));
        free(text);
        drop_stamps(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    cJSON_Delete(doc);
}
BENCHMARK(BM_FormatInfo)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

void BM_BarePrint(benchmark::State &state) {
    cJSON *doc = make_document(static_cast<size_t>(state.range(0)));
    char *probe = cJSON_PrintUnformatted(doc);
    state.counters["doc_bytes"] = probe != nullptr ? static_cast<double>(strlen(probe)) : 0.0;
    free(probe);
    for (auto _ : state) {
        char *text = cJSON_PrintUnformatted(doc);
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    cJSON_Delete(doc);
}
BENCHMARK(BM_BarePrint)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    set_up_header(argv[0]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(bench_root, ec);
    return 0;
}
