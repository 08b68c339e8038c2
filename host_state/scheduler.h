// The periodic scheduler: the 30-second tick and the tasks that hang on it.
#ifndef HS_SCHEDULER_H
#define HS_SCHEDULER_H

#include <cstdint>

#include "host_state_ctx.h"
#include "ky_ev.h"

// The 30-second tick: its data pointer is the module context; it re-arms itself at the end of every tick.
void loop_timer_func(ky_timer_t *timer);
void timer_func_1min(host_state_ctx *ctx);
void timer_func_12h(host_state_ctx *ctx);
void timer_func_24h();
// The next tick then runs every periodic task.
void reset_loop_timer_count();
// The tick's last step: the counter becomes last_read + 1, unless a reset came after the tick last read
// it, which is then kept. Returns the counter as left.
uint32_t advance_loop_timer_count(uint32_t last_read);
uint32_t loop_timer_count_value();
constexpr uint64_t kLoopTimerMs = 30000;

#endif
