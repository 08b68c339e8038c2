// Resident memory of the idle agent: host-state-agent from this build, started on a fresh agent root,
// inventorying this host (live) and, beside it, serving the sample fixture documents, each read from
// /proc/PID/status after it has idled for a while (60 s unless NOX_RSS_WAIT_S says otherwise; the goal
// is for live, 60 s after start). Counters in kB: rss, anon (heap and stacks), file (mapped libraries); and,
// when the wait is over 30 s, the share of one CPU the agent took from 15 s after its start to the look
// (idle_cpu_percent: the minute ticks, the watches' looks; goal 0.1). NOX_RSS_WAIT_S=315 measures 5 minutes.
//
//   ./build/default/bench/bench_agent_rss --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Starts a private copy of the agent, leaves it alone for the set time and takes its memory
// figures from the kernel's status text for that process. Both benchmarks go through idle_agent,
// which lays out a temporary root, spawns, sleeps, reads, stops and reaps the child, and removes
// the root, in that order. The measured time is mostly the sleep; the result is in the counters.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// The benchmark's own path with file name and folder dropped: build/default/bench/bench_agent_rss
// gives build/default/bin.
fs::path build_bin() {
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

int wait_seconds() {
    const char *text = std::getenv("NOX_RSS_WAIT_S");
    // atoi gives 0 for text without a number, so an unset, non-numeric, zero or negative setting
    // means 60.
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 60;
}

// "VmRSS:  9888 kB" -> 9888.
double status_kb(const std::string &status, const char *key) {
    const size_t at = status.find(key);
    // -1 stands for a missing line, and so also for an empty text when the status file could not
    // be opened. atof skips the blanks after the key and stops at the unit.
    return at == std::string::npos ? -1
                                   : std::atof(status.c_str() + at + std::char_traits<char>::length(key));
}

// utime + stime of a process, in clock ticks, from /proc/PID/stat (fields 14 and 15, after the command's
// closing parenthesis).
double cpu_ticks(pid_t pid) {
    std::string stat;
    if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[1024];
        stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime);
}

void idle_agent(benchmark::State &state, bool live) {
    const fs::path root =
        fs::temp_directory_path() / ("nox_rss_bench_" + std::to_string(std::random_device()()));
    std::error_code ec;
    fs::create_directories(root / "bin", ec);
    fs::copy(build_bin(), root / "bin", fs::copy_options::recursive, ec);
    if (ec) {
        state.SkipWithError("cannot lay out an agent root from the build's bin/");
        return;
    }
    const int wait = wait_seconds();
    const std::string agent = (root / "bin" / "host-state-agent").string();
    const std::string root_text = root.string();
    const std::string stop = std::to_string(wait + 30);
    const std::string fixtures = NOX_FIXTURES_DIR;
    for (auto _ : state) {
        std::vector<const char *> argv = {agent.c_str(), "--root", root_text.c_str(), "--stop-after",
                                          stop.c_str()};
        if (!live) {
            argv.push_back("--assets");
            argv.push_back(fixtures.c_str());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, agent.c_str(), &actions, nullptr,
                                   const_cast<char *const *>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            state.SkipWithError("cannot start the agent");
            break;
        }
        // The idle CPU share is taken after the start-up collection: from 15 s on to the look.
        const int settle = wait > 30 ? 15 : 0;
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        const double ticks_before = cpu_ticks(pid);
        std::this_thread::sleep_for(std::chrono::seconds(wait - settle));
        const double ticks_after = cpu_ticks(pid);
        std::string status;
        if (FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
            char buf[4096];
            status.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        state.counters["rss_kB"] = status_kb(status, "VmRSS:");
        state.counters["anon_kB"] = status_kb(status, "RssAnon:");
        state.counters["file_kB"] = status_kb(status, "RssFile:");
        if (settle > 0) {
            state.counters["idle_cpu_percent"] = 100.0 * (ticks_after - ticks_before) /
                                                 static_cast<double>(sysconf(_SC_CLK_TCK)) / (wait - settle);
        }
    }
    fs::remove_all(root, ec);
}

void BM_IdleAgentLive(benchmark::State &state) {
    idle_agent(state, true);
}
void BM_IdleAgentFixtures(benchmark::State &state) {
    idle_agent(state, false);
}

}  // namespace

// One iteration is one start and one full wait; without the fixed count the library would choose
// the number.
BENCHMARK(BM_IdleAgentLive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleAgentFixtures)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
