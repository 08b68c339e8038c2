// The tests' manual clock for ky_ev: time moves only when a test says so, and pumps never sleep.
#ifndef KY_EV_TEST_MANUAL_CLOCK_H
#define KY_EV_TEST_MANUAL_CLOCK_H

#include <stdint.h>

#include <atomic>

#include "ky_ev_runtime.h"

inline std::atomic<uint64_t> &manual_clock_ms() {
    static std::atomic<uint64_t> ms{0};
    return ms;
}

inline uint64_t manual_now() {
    return manual_clock_ms().load();
}
inline void set_manual_ms(uint64_t ms) {
    manual_clock_ms().store(ms);
}

// Installs the manual clock at 0 for a scope, and the real clock again after it.
class ManualClockScope {
  public:
    ManualClockScope() {
        set_manual_ms(0);
        ky_ev_set_clock(manual_now);
    }
    ~ManualClockScope() { ky_ev_set_clock(nullptr); }
    ManualClockScope(const ManualClockScope &) = delete;
    ManualClockScope &operator=(const ManualClockScope &) = delete;
};

// A timer callback whose data is an int counting its firings.
inline void count_firing(ky_timer_t *timer) {
    ++*static_cast<int *>(timer->data);
}

#endif
