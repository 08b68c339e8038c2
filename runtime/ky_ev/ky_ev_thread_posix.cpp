// POSIX half of the isolated thread: a joinable pthread whose pthread_t is the handle. The handle's owner
// (os_thread_close / os_thread_terminate) detaches or cancels it; ky_ev never does.

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "ky_ev_internal.h"

namespace ky_ev {
namespace {

// Source of thread identifiers (a pthread_t is no number); 0 is never handed out, also after the counter
// wraps.
std::atomic<uint32_t> g_last_thread_id{0};

uint32_t next_thread_id() {
    uint32_t id;
    do {
        id = g_last_thread_id.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

void *posix_entry(void *start_record) {
    const unsigned result = run_isolated_thread(start_record);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(result));
}

}  // namespace

int os_start_thread(void **handle, size_t stack_size, void *start_record, uint32_t *thread_id) noexcept {
    static_assert(sizeof(pthread_t) <= sizeof(void *), "the handle slot holds a pthread_t");
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    if (stack_size != 0) rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, posix_entry, start_record);
    pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    *handle = reinterpret_cast<void *>(thread);
    *thread_id = next_thread_id();
    return 0;
}

}  // namespace ky_ev
