// The idle sender's look at the outbox folder: one Outbox::rescan (every 2 s while the agent runs, to see
// replay files put back and a folder removed or replaced) over an outbox of many replay files, put there by
// host-state-ctl's replay-rejected path, or of as many segment files, written by the outbox's own append.
// Each reports the CPU share that rescan takes at the 2 s poll (idle_cpu_pct, beside the 0.5 % it must stay
// under, floor_pct), and beside it a bare listing of the same folder: what a rescan that lists the folder
// each time cannot go below, and what one costs after the folder changed.
//
//   ./build/default/bench/bench_outbox
//   ./build/default/bench/bench_outbox --benchmark_filter=Replay

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "delivery.h"
#include "outbox.h"
#include "outbox_os.h"
#include "wyrbase.h"

namespace {

namespace fs = std::filesystem;

constexpr double kPollSeconds = 2.0;  // the sender's poll of the folder and the settings
constexpr double kGoalPct = 0.5;
constexpr long kPollsPerStatus = 5;  // the status heartbeat (10 s) in polls

std::string envelope(long i) {
    return "{\"send_time\":\"2026-12-24T00:00:00.000Z\",\"host_uuid\":\"3052099433\",\"seq_id\":\"" +
           std::to_string(i) + "\",\"message\":\"" + std::string(200, 'm') + "\"}";
}

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Agent roots whose outbox holds `count` files of one kind, made once per run and removed at its end.
class Roots {
  public:
    Roots()
        : base_(fs::temp_directory_path() / ("nox_outbox_bench_" + std::to_string(std::random_device()()))) {
        fs::create_directories(base_);
        autolog_init((base_ / "log").c_str(), 1);  // the outbox's lines go there, not to the terminal
    }
    ~Roots() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    // An agent root with `count` replay files in its outbox, or "" (*why) when it could not be made.
    std::string replays(long count, std::string *why) {
        const std::string key = "replay" + std::to_string(count);
        if (made_.count(key) != 0) return made_[key];
        const fs::path root = base_ / key;
        const fs::path rejected = root / agent_layout::kOutboxRel / agent_layout::kRejectedDir;
        fs::create_directories(rejected);
        // Batches put aside earlier, as the sender leaves them in rejected/, then put back by the control
        // tool the way `host-state-ctl replay-rejected` does (its lines on stdout go to /dev/null).
        for (long i = 0; i < count; i++) {
            std::ofstream(rejected / ("batch-" + std::to_string(i) + agent_layout::kQueueSuffix),
                          std::ios::binary)
                << envelope(i) << "\n";
        }
        fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        const int rc = ctl::replay_rejected(root.string(), {});
        fflush(stdout);
        dup2(saved, 1);
        close(null);
        close(saved);
        if (rc != 0) {
            *why = "replay-rejected failed";
            return std::string();
        }
        return made_[key] = root.string();
    }
    // An agent root with `count` segment files in its outbox, each written by Outbox::append (a segment
    // limit of one byte closes each after its first line).
    std::string segments(long count, std::string *why) {
        const std::string key = "segment" + std::to_string(count);
        if (made_.count(key) != 0) return made_[key];
        const std::string root = (base_ / key).string();
        fs::create_directories(root);
        upload::Outbox outbox;
        upload::Limits limits;
        limits.segment_max_bytes = 1;
        limits.spool_max_bytes = UINT64_MAX;
        outbox.set_limits(limits);
        for (long i = 0; i < count; i++) {
            const std::string e = envelope(i);
            int err = 0;
            if (outbox.append(root, e.data(), static_cast<uint32_t>(e.size()), &err, why) != 0)
                return std::string();
        }
        return made_[key] = root;
    }

  private:
    fs::path base_;
    std::map<std::string, std::string> made_;
};

Roots &roots() {
    static Roots r;
    return r;
}

std::string root_for(benchmark::State &state, bool replay) {
    std::string why;
    const std::string root =
        replay ? roots().replays(state.range(0), &why) : roots().segments(state.range(0), &why);
    if (root.empty()) state.SkipWithError(why.c_str());
    return root;
}

// One rescan of an outbox that an agent has open (as after a start): the idle poll's work on the folder,
// the poll's 2 s passing on the outbox's clock between two rescans and the status written as the idle
// sender writes it.
void rescan(benchmark::State &state, bool replay) {
    const std::string root = root_for(state, replay);
    if (root.empty()) return;
    int64_t poll_ms = 0;
    upload::Outbox outbox([&poll_ms] { return poll_ms; });
    std::string why;
    if (outbox.ensure_open(root, &why) != 0 ||
        outbox.figures().segments != static_cast<uint64_t>(state.range(0))) {
        state.SkipWithError(("the outbox does not hold the files: " + why).c_str());
        return;
    }
    double cpu = 0;
    long polls = 0;
    for (auto _ : state) {
        poll_ms += static_cast<int64_t>(kPollSeconds * 1000);
        const double t0 = thread_cpu_seconds();
        if (outbox.rescan(&why) != 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        cpu += thread_cpu_seconds() - t0;
        // After its look, the idle sender replaces its status every 10 s (every fifth poll), which moves
        // the folder's time.
        if (++polls % kPollsPerStatus == 0 && !outbox.store_file(agent_layout::kStatusName, "{}\n", &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    const double per_rescan = cpu / static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(state.range(0));
    state.counters["idle_cpu_pct"] = per_rescan / kPollSeconds * 100;
    state.counters["floor_pct"] = kGoalPct;
}

// The floor: the names of the same folder listed, nothing done with them.
void bare_listing(benchmark::State &state, bool replay) {
    const std::string root = root_for(state, replay);
    if (root.empty()) return;
    upload::Dir dir;
    std::string why;
    int err = 0;
    if (!dir.open(root, agent_layout::kOutboxRel, &why, &err)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<std::string> names;
    double cpu = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        if (!dir.list_files(&names, &err)) {
            state.SkipWithError("cannot list the outbox");
            return;
        }
        cpu += thread_cpu_seconds() - t0;
    }
    state.counters["files"] = static_cast<double>(names.size());
    state.counters["idle_cpu_pct"] = cpu / static_cast<double>(state.iterations()) / kPollSeconds * 100;
}

void BM_RescanReplayFiles(benchmark::State &state) {
    rescan(state, true);
}
void BM_BareListingReplayFiles(benchmark::State &state) {
    bare_listing(state, true);
}
void BM_RescanSegmentFiles(benchmark::State &state) {
    rescan(state, false);
}
void BM_BareListingSegmentFiles(benchmark::State &state) {
    bare_listing(state, false);
}

BENCHMARK(BM_RescanReplayFiles)->Arg(2500)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListingReplayFiles)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanSegmentFiles)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListingSegmentFiles)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
