// The live inventory of processes and listening ports on this machine, and the two system tools that read
// the same facts, each run start to finish with its output thrown away. The tools are found on PATH and
// run with fixed arguments; a missing tool skips its benchmark (procps gives ps, iproute2 gives ss). Times
// are real time: a tool's work is done in its own process, which the benchmark thread's CPU time misses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    static char a0[] = "ps", a1[] = "-eo", a2[] = "pid,ppid,user,comm,args";
    char *const argv[] = {a0, a1, a2, nullptr};
    tool(state, argv);
}
void BM_ss_tulpn(benchmark::State &state) {
    static char a0[] = "ss", a1[] = "-tulpn";
    char *const argv[] = {a0, a1, nullptr};
    tool(state, argv);
}

}  // namespace

BENCHMARK(BM_live_host_process)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_live_host_process_simple)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ps_eo_pid_ppid_user_comm_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_live_host_port_listening)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ss_tulpn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
