// Liveness: registration with the agent, the 30-second report timer and feed_keepalive.

#include "liveness.h"

#include <atomic>
#include <cstdint>

#include "host_state_ctx.h"
#include "host_state_exports.h"
#include "test_hooks.h"

namespace {

// ---- module state ---------------------------------------------------------------------------------------
// keepalive_feed_count: shared by every thread inside a collection. Its read and its update are two
// separate atomic operations on purpose: under concurrent calls a report may come a few calls early or
// late, which liveness does not mind, and the common path stays one load and one store.
std::atomic<int32_t> keepalive_feed_count{0};

constexpr uint64_t kLivenessPeriodMs = 30000;
constexpr int kModuleLimitSeconds = 1800;

}  // namespace

int init_keepalive() {
    int ret = load_keepalive_resource();
    if (ret != 0) {
        HS_STEP("load_keepalive_resource", ret, ACTION_RETURN);
        return ret;
    }
    HS_STEP("load_keepalive_resource", 0, ACTION_RETURN);
    ret = reg_module("host_state", kModuleLimitSeconds);
    if (ret != 0) {
        HS_STEP("reg_module", ret, ACTION_RETURN);
        return ret;
    }
    HS_STEP("reg_module", 0, ACTION_RETURN);
    return 0;
}

extern "C" void feed_keepalive(void) noexcept {
    const int32_t count = keepalive_feed_count.load(std::memory_order_relaxed);
    if (count % 100 == 0) {
        update_module_time();
        keepalive_feed_count.store(1, std::memory_order_relaxed);
    } else {
        keepalive_feed_count.store(count + 1, std::memory_order_relaxed);
    }
}

// Reports, then arms the next report; a failed arming ends the chain, and feed_keepalive alone reports.
void start_liveness_timer() {
    update_module_time();
    if (ky_timer_start(kLivenessPeriodMs, update_timer_func, nullptr) == nullptr) {
        WYR_LOG(LOG_CRIT, "reg update timer failed");
    }
}

void update_timer_func(ky_timer_t *timer) {
    (void)timer;
    start_liveness_timer();
}

void liveness_reset_for_tests() {
    keepalive_feed_count.store(0);
}
