// Cost of the two calls that run on every collection's hot path, each beside the bare clock read it rests
// on: feed_keepalive (a counter, and on one call in a hundred a liveness report that reads the monotonic
// clock) and get_cur_timestamp (one UTC clock reading, formatted).

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>

#include "host_state_exports.h"
#include "os.h"
#include "time_forms.h"
#include "wyr_runtime.h"

namespace {

// The asset library calls feed_keepalive through the address it was handed: call it the same way.
void (*volatile feed_entry)(void) = &feed_keepalive;

void BM_FeedKeepalive(benchmark::State &state) {
    load_keepalive_resource();
    reg_module("host_state", 1800);
    void (*const feed)(void) = feed_entry;
    for (auto _ : state) feed();
}
BENCHMARK(BM_FeedKeepalive);

// The floor of feed_keepalive: a call through a pointer to a function that does one relaxed load and
// one store of a counter, and nothing else.
std::atomic<int32_t> floor_count{0};

void floor_feed() {
    floor_count.store(floor_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
void (*volatile floor_entry)(void) = &floor_feed;

void BM_FeedFloor(benchmark::State &state) {
    void (*const feed)(void) = floor_entry;
    for (auto _ : state) feed();
}
BENCHMARK(BM_FeedFloor);

void BM_LivenessReport(benchmark::State &state) {
    load_keepalive_resource();
    reg_module("host_state", 1800);
    for (auto _ : state) benchmark::DoNotOptimize(update_module_time());
}
BENCHMARK(BM_LivenessReport);

void BM_MonotonicClockRead(benchmark::State &state) {
    for (auto _ : state) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_MonotonicClockRead);

void BM_GetCurTimestamp(benchmark::State &state) {
    char text[TIME_TEXT_SIZE];
    uint64_t ms = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_cur_timestamp(text, &ms));
        benchmark::DoNotOptimize(ms);
    }
}
BENCHMARK(BM_GetCurTimestamp);

void BM_UtcCalendarRead(benchmark::State &state) {
    os_utc_time t;
    for (auto _ : state) {
        benchmark::DoNotOptimize(os_utc_now(&t));
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_UtcCalendarRead);

void BM_RealtimeClockRead(benchmark::State &state) {
    for (auto _ : state) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_RealtimeClockRead);

}  // namespace

BENCHMARK_MAIN();
