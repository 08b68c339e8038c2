// The process MD5 enrichment through the real bridge and process capture plug-in: a process list of 2,000
// entries over 50 shared executables and one of 2,000 distinct files (64 to 512 KiB each), with the digest
// cache cleared before each run (cold) and kept (warm), beside md5sum over the same files. Files are in
// the page cache in every case, so the figures compare hashing and overhead, not the disk. The warm list's
// floor is a stat of each of its paths.
//
// A path checked less than a second ago is answered without a new look-up. The warm runs follow each
// other within milliseconds, so nearly all of their iterations fall within one such window: each stands
// for the repeats within one process walk, where a file's first request has been checked already. The
// walk proper is the shared warm list past the window (a manual clock moved one second ahead before each
// iteration): 50 look-ups that check the cached files, 1,950 requests answered within their window.
//
//   ./build/default/bench/bench_md5

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "md5_enrich.h"
#include "wyrbase.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 2000;
constexpr int kShared = 50;

struct Corpus {
    fs::path dir;
    std::vector<std::string> shared;    // 50 files
    std::vector<std::string> distinct;  // 2,000 files
    void (*cache_clear)() = nullptr;
    void (*set_clock)(int64_t (*)()) = nullptr;

    Corpus() {
        dir = fs::temp_directory_path() / ("nox_md5_bench_" + std::to_string(std::random_device()()));
        fs::create_directories(dir);
        std::mt19937 rng(7);
        std::uniform_int_distribution<size_t> size(64 * 1024, 512 * 1024);
        // Each file is a slice of one random pool at a random offset, led by its own number.
        std::string pool(2 * 1024 * 1024, '\0');
        for (char &c : pool) c = static_cast<char>(rng());
        std::uniform_int_distribution<size_t> offset(0, pool.size() - 512 * 1024);
        int made = 0;
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);  // old enough to be cached
        auto make = [&](const std::string &name) {
            const fs::path p = dir / name;
            std::string block = pool.substr(offset(rng), size(rng));
            const std::string number = std::to_string(made++) + ":";
            block.replace(0, number.size(), number);
            std::ofstream(p, std::ios::binary)
                .write(block.data(), static_cast<std::streamsize>(block.size()));
            fs::last_write_time(p, old);
            return p.string();
        };
        for (int i = 0; i < kShared; ++i) shared.push_back(make("s" + std::to_string(i) + ".exe"));
        for (int i = 0; i < kEntries; ++i) distinct.push_back(make("d" + std::to_string(i) + ".bin"));
        write_list("shared.list", shared_list());
        write_list("distinct.list", distinct);

        // The digest cache lives in the plug-in the bridge opens from ROOT/bin (the build tree's bin/).
        void *lib = dll_open("nox_cap_process.4.dll");
        if (lib != nullptr) {
            cache_clear = reinterpret_cast<void (*)()>(dll_get_addr(lib, "_md5_cache_clear"));
            set_clock = reinterpret_cast<void (*)(int64_t(*)())>(dll_get_addr(lib, "_md5_set_clock"));
        }
    }
    ~Corpus() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::vector<std::string> shared_list() const {
        std::vector<std::string> out;
        for (int i = 0; i < kEntries; ++i) out.push_back(shared[static_cast<size_t>(i % kShared)]);
        return out;
    }
    void write_list(const char *name, const std::vector<std::string> &paths) const {
        std::ofstream out(dir / name);
        for (const std::string &p : paths) out << p << '\n';
    }
};

Corpus &corpus() {
    static Corpus c;
    return c;
}

using Doc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Doc process_doc(const std::vector<std::string> &paths) {
    Doc doc(cJSON_CreateObject(), &cJSON_Delete);
    cJSON *list = cJSON_AddArrayToObject(doc.get(), "list");
    for (const std::string &p : paths) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "process_path", p.c_str());
        cJSON_AddStringToObject(e, "process_md5", "");
        cJSON_AddItemToArray(list, e);
    }
    return doc;
}

// The plug-in's monotonic clock while a run moves it by hand.
std::atomic<int64_t> g_now{1'000'000'000'000};
constexpr int64_t kWindowNs = 1'000'000'000;

int64_t manual_clock() {
    return g_now.load(std::memory_order_relaxed);
}

enum class Run { kCold, kWarm, kWarmPastWindow };

void enrich(benchmark::State &state, const std::vector<std::string> &paths, Run run) {
    Corpus &c = corpus();
    if (c.cache_clear == nullptr || c.set_clock == nullptr) {
        state.SkipWithError("nox_cap_process.4 not found in the build's bin/");
        return;
    }
    if (run == Run::kWarmPastWindow) c.set_clock(&manual_clock);
    c.cache_clear();
    {
        Doc warmup = process_doc(paths);
        fill_process_md5(warmup.get());
    }
    for (auto _ : state) {
        state.PauseTiming();
        Doc doc = process_doc(paths);
        if (run == Run::kCold) c.cache_clear();
        if (run == Run::kWarmPastWindow) g_now.fetch_add(kWindowNs, std::memory_order_relaxed);
        state.ResumeTiming();
        fill_process_md5(doc.get());
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    if (run == Run::kWarmPastWindow) c.set_clock(nullptr);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void BM_EnrichSharedCold(benchmark::State &state) {
    enrich(state, corpus().shared_list(), Run::kCold);
}
void BM_EnrichSharedWarm(benchmark::State &state) {
    enrich(state, corpus().shared_list(), Run::kWarm);
}
void BM_EnrichSharedWarmPastWindow(benchmark::State &state) {
    enrich(state, corpus().shared_list(), Run::kWarmPastWindow);
}
void BM_EnrichDistinctCold(benchmark::State &state) {
    enrich(state, corpus().distinct, Run::kCold);
}
void BM_EnrichDistinctWarm(benchmark::State &state) {
    enrich(state, corpus().distinct, Run::kWarm);
}

// What a warm list would cost if every request checked its path: one look-up of each path (stat), the
// check that a cached digest still belongs to the file the path names.
void BM_StatSharedList(benchmark::State &state) {
    const std::vector<std::string> paths = corpus().shared_list();
    for (auto _ : state) {
        for (const std::string &p : paths) {
            struct stat st;
            benchmark::DoNotOptimize(stat(p.c_str(), &st));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

// md5sum over the same list of paths (one xargs, as few md5sum processes as the command line allows).
void md5sum_list(benchmark::State &state, const char *list) {
    const std::string cmd = "xargs -d '\\n' -a '" + (corpus().dir / list).string() + "' md5sum >/dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("md5sum failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Md5sumShared(benchmark::State &state) {
    md5sum_list(state, "shared.list");
}
void BM_Md5sumDistinct(benchmark::State &state) {
    md5sum_list(state, "distinct.list");
}

BENCHMARK(BM_EnrichSharedCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnrichSharedWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnrichSharedWarmPastWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatSharedList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Md5sumShared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EnrichDistinctCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Md5sumDistinct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EnrichDistinctWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
