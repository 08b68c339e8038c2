// Waits for a thread that ky_ev_create_isolated_thread started, by its OS handle, and closes the handle.
#ifndef KY_EV_TEST_THREAD_JOIN_H
#define KY_EV_TEST_THREAD_JOIN_H

// The thread's exit value (what its fn returned), or -1 when it cannot be joined.
long long join_isolated_thread(void *handle);

#endif
