// Cost of the two calls that run on every collection's hot path, each beside the bare clock read it rests
// on: feed_keepalive (a counter, and on one call in a hundred a liveness report that reads the monotonic
// clock) and get_cur_timestamp (one UTC clock reading, formatted).

#include <benchmark/benchmark.h>

#include <time.h>

#include "host_state_exports.h"
#include "os.h"
#include "time_forms.h"
#include "wyr_runtime.h"

namespace {

void BM_FeedKeepalive(benchmark::State &state) {
    load_keepalive_resource();
    reg_module("host_state", 1800);
    for (auto _ : state) feed_keepalive();
}
BENCHMARK(BM_FeedKeepalive);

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
