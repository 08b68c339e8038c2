/* What ky_ev offers the agent's own programs and tests beyond the plug-in's imports: a replaceable clock,
 * loops for threads that ky_ev did not start, and a count of live timers for leak checks. */
#ifndef KY_EV_RUNTIME_H
#define KY_EV_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "ky_ev.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the monotonic millisecond clock of every loop in the process; null restores the real one.
 * While a replacement is installed a pump never sleeps: a waiting pump behaves as a nowait one, so tests
 * drive time by moving their clock and pumping. The function may be called from any thread. */
KY_EV_API void ky_ev_set_clock(uint64_t (*now_ms)(void));

/* Gives the calling thread a loop of its own: 0, or -1 when it already has one or there is no memory. */
KY_EV_API int ky_ev_attach_loop(void);
/* Releases the calling thread's loop with every timer still on it; nothing when it has none. Called from
 * inside a timer callback, the pump stops after that callback and releases the loop on its way out. */
KY_EV_API void ky_ev_detach_loop(void);

/* Timers armed and not yet released, over all loops of the process. */
KY_EV_API size_t ky_ev_live_timers(void);

#ifdef __cplusplus
}
#endif

#endif
