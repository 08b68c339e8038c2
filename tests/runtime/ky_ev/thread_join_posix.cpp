// Joining an isolated thread on POSIX, where its handle is the pthread_t.

#include <pthread.h>
#include <stdint.h>

#include "thread_join.h"

long long join_isolated_thread(void *handle) {
    void *exit_value = nullptr;
    if (pthread_join(reinterpret_cast<pthread_t>(handle), &exit_value) != 0) return -1;
    return static_cast<long long>(reinterpret_cast<uintptr_t>(exit_value));
}
