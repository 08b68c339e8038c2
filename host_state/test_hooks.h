// For the unit tests only: each unit's reset of its module state to how it is at load, and the seam that
// makes the web site list's allocations fail. The plug-in itself never calls any of these.
#ifndef HS_TEST_HOOKS_H
#define HS_TEST_HOOKS_H

#include <cstddef>
#include <cstdint>

// Every unit's state below, the module context and the worker's own state.
void host_state_reset_for_tests();

void catalogue_reset_for_tests();      // the run statistics counters
void liveness_reset_for_tests();       // the keepalive counter
void host_header_reset_for_tests();    // the refresh counters, the texts' lock
void seq_file_reset_for_tests();       // the save state: not loaded, no mark, the smallest block, no
                                       // failures; a store thread is ended
void web_site_list_reset_for_tests();  // the record allocator back to malloc
void scheduler_reset_for_tests();      // the tick counter

// How far ahead the sequence file's next mark goes now.
uint64_t seq_reserve_block();
// The sequence store thread waits for requests (start_seq_store_thread, seq_file.h).
bool seq_store_thread_running();
// Waits until the store thread has served every request made so far (at once when there is none).
void seq_store_thread_wait_idle();

// The allocator of the web site list's records; the tests swap in one that fails. Null puts malloc back.
using record_alloc_fn = void *(*)(size_t size);
void set_web_record_alloc_for_tests(record_alloc_fn fn);

#endif
