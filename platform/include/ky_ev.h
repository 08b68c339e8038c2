/* The agent's event loop and timer library (ky_ev): threads that own an event loop, one-shot and
 * repeating timers on the calling thread's loop, and the loop pump. A timer's callback runs on the thread
 * whose loop armed it, inside that thread's pump. */
#ifndef KY_EV_H
#define KY_EV_H

#include <stddef.h>
#include <stdint.h>

#include "nox_export.h"

#ifdef KY_EV_BUILDING
#define KY_EV_API NOX_EXPORT
#else
#define KY_EV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A timer as its callback sees it. The first pointer-sized field is the data pointer given when the timer
 * was armed; the rest belongs to the library. */
typedef struct ky_timer {
    void *data;
} ky_timer_t;

typedef void (*ky_timer_cb)(ky_timer_t *timer);
typedef unsigned (*ky_thread_fn)(void *arg);

/* Starts a thread that owns an event loop of its own and runs fn(arg) on it. `security` must be null and
 * `stack_size` 0 selects the default; `flags` 0 runs the thread at once. On success returns 0 and stores
 * the operating system's thread handle in *handle (the caller closes or terminates it through the OS
 * bindings) and the thread's identifier in *thread_id. On failure returns non-zero; *handle is then left
 * null. */
KY_EV_API int ky_ev_create_isolated_thread(void **handle, void *security, size_t stack_size, ky_thread_fn fn,
                                           void *arg, uint32_t flags, uint32_t *thread_id);

/* One-shot timer on the calling thread's loop: cb runs once, at the first pump after delay_ms. The timer
 * is released by the library after its callback returns. Returns the timer, or null when not armed (no
 * loop on this thread, or no memory). */
KY_EV_API ky_timer_t *ky_timer_start(uint64_t delay_ms, ky_timer_cb cb, void *data);

/* Repeating timer: first firing after first_ms, then every period_ms (> 0), until closed. Null when not
 * started. */
KY_EV_API ky_timer_t *ky_timerplus_start(uint64_t first_ms, uint64_t period_ms, ky_timer_cb cb, void *data);
/* Stops and releases a repeating timer; allowed from inside its own callback. No firing follows. */
KY_EV_API int ky_timerplus_close(ky_timer_t *timer);

/* ky_ev_loop_nowait(1) makes the next pump of this thread's loop return without waiting;
 * ky_event_loop_once() then runs every callback that is due and returns. */
KY_EV_API int ky_ev_loop_nowait(int nowait);
KY_EV_API int ky_event_loop_once(void);

#ifdef __cplusplus
}
#endif

#endif
