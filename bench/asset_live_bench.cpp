// The live inventory of processes and listening ports on this machine, and the two system tools that read
// the same facts, each run start to finish with its output thrown away. The tools are found on PATH and
// run with fixed arguments; a missing tool skips its benchmark (procps gives ps, iproute2 gives ss). Times
// are real time: a tool's work is done in its own process, which the benchmark thread's CPU time misses.
//
// The *_beside_* benchmarks run the collector and the tool in turns (the order swapped every round, so
// that neither always follows the other), and report the min and the median of each, their ratios and
// the median of the ratios of each round's pair, beside the floor: the collector takes at most half the
// tool's time. Their label says whether the min ratio meets it. On a loaded machine the min is the figure
// to trust.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "asset_collection.h"
#include "asset_collection_runtime.h"

extern char **environ;

namespace {

void collect(benchmark::State &state, int32_t type, const char *option) {
    asset_collection_set_source(nullptr);
    for (auto _ : state) {
        cJSON *doc = nullptr;
        const int rc = get_assetinfo(type, &doc, option, 600, 5, nullptr);
        if (rc != 0) {
            state.SkipWithError("collection failed");
            break;
        }
        state.counters["items"] = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(doc, "list"));
        cJSON_Delete(doc);
    }
}

// 0 when the command ran and exited 0.
int run_quietly(char *const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void tool(benchmark::State &state, char *const argv[]) {
    for (auto _ : state) {
        if (run_quietly(argv) != 0) {
            state.SkipWithError("tool missing or failed");
            break;
        }
    }
}

double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr double kFloor = 0.5;  // the collector's time over the tool's, at most

// Adds the milliseconds of one call of fn to *out; what fn answers (false: it failed).
template <typename Fn>
bool timed(Fn fn, std::vector<double> *out) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fn();
    out->push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return ok;
}

void beside(benchmark::State &state, int32_t type, char *const tool[]) {
    asset_collection_set_source(nullptr);
    std::vector<double> ours, theirs;
    int items = 0;
    const auto collect_once = [&] {
        cJSON *doc = nullptr;
        if (get_assetinfo(type, &doc, nullptr, 600, 5, nullptr) != 0) return false;
        items = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(doc, "list"));
        cJSON_Delete(doc);
        return true;
    };
    const auto run_tool = [&] { return run_quietly(tool) == 0; };
    size_t round = 0;
    for (auto _ : state) {
        const bool ours_first = round++ % 2 == 0;
        bool ok = ours_first ? timed(collect_once, &ours) : timed(run_tool, &theirs);
        ok = ok && (ours_first ? timed(run_tool, &theirs) : timed(collect_once, &ours));
        if (!ok) {
            state.SkipWithError("collection failed, or the tool is missing or failed");
            return;
        }
    }
    if (ours.empty() || theirs.empty()) return;
    std::vector<double> pairs;
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) pairs.push_back(ours[i] / theirs[i]);
    const double ratio_min = min_of(ours) / min_of(theirs);
    state.counters["items"] = items;
    state.counters["ours_min_ms"] = min_of(ours);
    state.counters["ours_median_ms"] = median_of(ours);
    state.counters["tool_min_ms"] = min_of(theirs);
    state.counters["tool_median_ms"] = median_of(theirs);
    state.counters["ratio_min"] = ratio_min;
    state.counters["ratio_median"] = median_of(ours) / median_of(theirs);
    state.counters["pair_ratio_median"] = median_of(pairs);
    state.counters["floor"] = kFloor;
    char label[64];
    std::snprintf(label, sizeof label, "min ratio %.2f %s floor %.2f", ratio_min,
                  ratio_min <= kFloor ? "meets" : "MISSES", kFloor);
    state.SetLabel(label);
}

char ps_0[] = "ps", ps_1[] = "-eo", ps_2[] = "pid,ppid,user,comm,args";
char *const kPs[] = {ps_0, ps_1, ps_2, nullptr};
char ss_0[] = "ss", ss_1[] = "-tulpn";
char *const kSs[] = {ss_0, ss_1, nullptr};

void BM_process_beside_ps(benchmark::State &state) {
    beside(state, 3, kPs);
}
void BM_ports_beside_ss(benchmark::State &state) {
    beside(state, 5, kSs);
}

void BM_live_host_process(benchmark::State &state) {
    collect(state, 3, nullptr);
}
void BM_live_host_process_simple(benchmark::State &state) {
    collect(state, 3, "simple_level");
}
void BM_live_host_port_listening(benchmark::State &state) {
    collect(state, 5, nullptr);
}
void BM_ps_eo_pid_ppid_user_comm_args(benchmark::State &state) {
    tool(state, kPs);
}
void BM_ss_tulpn(benchmark::State &state) {
    tool(state, kSs);
}

}  // namespace

BENCHMARK(BM_live_host_process)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_live_host_process_simple)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ps_eo_pid_ppid_user_comm_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_live_host_port_listening)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ss_tulpn)->Unit(benchmark::kMillisecond)->UseRealTime();
// 40 rounds each: every round runs both sides once.
BENCHMARK(BM_process_beside_ps)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ports_beside_ss)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
