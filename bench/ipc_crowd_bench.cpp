// A good client's status round trip at the IPC endpoint while 50 connections trickle a request one byte
// every 20 ms and 100 send nothing, beside the same round trip at an endpoint with no one else on it: the
// gap is what the crowd costs a good client (the aim: under 100 ms, and near the idle figure).
// Run: build/<dir>/bench/bench_ipc_crowd

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "crowd.h"
#include "ipc_runtime.h"
#include "ipc_test_support.h"
#include "wyr_runtime.h"

namespace {

constexpr int kSlow = 50;
constexpr int kIdle = 100;
constexpr int kSlowIntervalMs = 20;
constexpr int kLimitMs = 600000;  // the crowd stays for the whole run

// One endpoint for the whole program, in a temporary agent root, with the test handlers.
class Endpoint {
  public:
    Endpoint() {
        std::random_device rd;
        char name[40];
        std::snprintf(name, sizeof name, "ipc-bench-%08x", static_cast<unsigned>(rd()));
        root_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(root_);
        wyr_set_agent_root(root_.string().c_str());
        ipc_endpoint_set_read_timeout_ms(kLimitMs);
        ok_ = reg_ipc_handler("probe", &ipc_test::kTestOps) == 0;
    }
    ~Endpoint() {
        ipc_endpoint_stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }
    std::string root() const { return root_.string(); }

  private:
    std::filesystem::path root_;
    bool ok_ = false;
};

Endpoint &endpoint() {
    static Endpoint e;
    return e;
}

void status_round_trips(benchmark::State &state) {
    const std::string root = endpoint().root();
    int64_t unanswered = 0;
    for (auto _ : state) {
        wyr_ipc_answer a{};
        const int rc = wyr_ipc_call(root.c_str(), "probe", IPC_REQ_STATUS, 0, nullptr, 0, 30000, &a);
        if (rc != 0 || a.status != WYR_IPC_ST_ANSWERED) ++unanswered;
        wyr_ipc_answer_free(&a);
    }
    state.counters["unanswered"] = static_cast<double>(unanswered);
}

void BM_StatusRoundTripAlone(benchmark::State &state) {
    if (!endpoint().ok()) return state.SkipWithError("the endpoint cannot start");
    status_round_trips(state);
}
BENCHMARK(BM_StatusRoundTripAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatusRoundTripInACrowd(benchmark::State &state) {
    if (!endpoint().ok()) return state.SkipWithError("the endpoint cannot start");
    ipc_test::Crowd crowd(endpoint().root(), "probe", kSlow, kIdle, kSlowIntervalMs);
    if (crowd.slow_opened() != kSlow || crowd.idle_opened() != kIdle) {
        return state.SkipWithError("the crowd could not be opened");
    }
    status_round_trips(state);
    state.counters["crowd"] = crowd.slow_opened() + crowd.idle_opened();
}
BENCHMARK(BM_StatusRoundTripInACrowd)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
