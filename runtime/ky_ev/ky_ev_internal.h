// Pieces shared between the loop, the portable half of the isolated thread and its per-OS half.
#ifndef KY_EV_INTERNAL_H
#define KY_EV_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace ky_ev {

struct Loop;

// A loop not yet owned by any thread, or null without memory; delete_loop releases it with its timers.
Loop *new_loop() noexcept;
void delete_loop(Loop *loop) noexcept;
// Makes `loop` the calling thread's loop; the thread must have none.
void adopt_thread_loop(Loop *loop) noexcept;

// Body of an isolated thread, given the record that ky_ev_create_isolated_thread prepared: installs the
// thread's loop, runs fn(arg), releases the loop. Not noexcept: a thread cancelled inside fn unwinds
// through here, and the thread's loop is then released with its thread-local storage.
unsigned run_isolated_thread(void *start_record);

// Per OS: starts a thread running run_isolated_thread(start_record) with the given stack size (0 for the
// default) and stores its OS handle and its identifier (never 0). 0, or a non-zero error with *handle and
// *thread_id untouched and nothing started.
int os_start_thread(void **handle, size_t stack_size, void *start_record, uint32_t *thread_id) noexcept;

}  // namespace ky_ev

#endif
