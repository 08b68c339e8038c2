// The IPC endpoint's speed goals, which its tests leave alone (they hold it to order and outcome only),
// each beside its floor in the same run:
// - a good client's status round trip while 50 connections trickle a request one byte every 20 ms and 100
//   send nothing, beside the same round trip at an endpoint with no one else on it: the gap is what the
//   crowd costs a good client (the aim: under 100 ms, and near the idle figure);
// - the busy answer to a request beyond 16 held handlers, beside the plain round trip (the aim: at once,
//   well under the 500 ms a request may wait for a place that is about to free);
// - short connections from 16 clients at once, one after another each, beside a single client's: the
//   endpoint's rate of connections answered, and what 16 at once cost each of them.
// Run: build/<dir>/bench/bench_ipc_crowd

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// One request beyond 16 handlers held at the test handlers' gate; the time is that request's alone.
void BM_BusyAnswerBeyondHeldHandlers(benchmark::State &state) {
    if (!endpoint().ok()) return state.SkipWithError("the endpoint cannot start");
    const std::string root = endpoint().root();
    int64_t not_busy = 0;
    for (auto _ : state) {
        ipc_test::probe().reset();
        std::vector<std::thread> held;
        for (int i = 0; i < 16; ++i) {
            held.emplace_back([&root] {
                wyr_ipc_answer a{};
                (void)wyr_ipc_call(root.c_str(), "probe", IPC_REQ_COMMAND, ipc_test::kCmdBlock, nullptr, 0,
                                   30000, &a);
                wyr_ipc_answer_free(&a);
            });
        }
        if (!ipc_test::probe().wait_entered(16)) {
            ipc_test::probe().open_gate();
            for (std::thread &t : held) t.join();
            return state.SkipWithError("the handlers could not all be held");
        }
        wyr_ipc_answer a{};
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = wyr_ipc_call(root.c_str(), "probe", IPC_REQ_STATUS, 0, nullptr, 0, 30000, &a);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (rc != 0 || a.status != WYR_IPC_ST_BUSY) ++not_busy;
        wyr_ipc_answer_free(&a);
        ipc_test::probe().open_gate();
        for (std::thread &t : held) t.join();
    }
    state.counters["not_busy"] = static_cast<double>(not_busy);
}
BENCHMARK(BM_BusyAnswerBeyondHeldHandlers)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

// Each of state.range(0) clients makes 2,000 short connections, one after another; the rate is of all of
// them together, and the time per iteration is one connection's share.
void BM_ShortConnections(benchmark::State &state) {
    if (!endpoint().ok()) return state.SkipWithError("the endpoint cannot start");
    const std::string root = endpoint().root();
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 2000;
    std::atomic<int64_t> unanswered{0};
    for (auto _ : state) {
        std::vector<std::thread> t;
        for (int c = 0; c < clients; ++c) {
            t.emplace_back([&root, &unanswered] {
                for (int i = 0; i < kPerClient; ++i) {
                    wyr_ipc_answer a{};
                    const int rc = wyr_ipc_call(root.c_str(), "probe", IPC_REQ_COMMAND, ipc_test::kCmdRecord,
                                                nullptr, 0, 30000, &a);
                    if (rc != 0 || a.status != WYR_IPC_ST_ANSWERED) unanswered.fetch_add(1);
                    wyr_ipc_answer_free(&a);
                }
            });
        }
        for (std::thread &x : t) x.join();
    }
    state.SetItemsProcessed(state.iterations() * clients * kPerClient);
    state.counters["unanswered"] = static_cast<double>(unanswered.load());
    state.counters["connections_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * clients * kPerClient), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShortConnections)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
