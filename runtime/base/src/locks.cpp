// Locks for C callers: heap-allocated handles over the standard mutexes, never destroyed (the agent's
// locks live as long as the process). The owner of an exclusive lock is recorded so that locking twice
// from one thread or unlocking a lock one does not hold answers an error instead of deadlocking or
// corrupting the lock.

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

#include "wyr_runtime.h"

namespace {

struct Mutex {
    std::mutex m;
    std::atomic<std::thread::id> owner{};
};

struct RwLock {
    std::shared_mutex m;
    std::atomic<std::thread::id> writer{};
    std::atomic<long> readers{0};
};

bool held_by_me(const std::atomic<std::thread::id> &owner) {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace

extern "C" int th_mutex_init(th_mutex_t *out) {
    if (out == nullptr) return -1;
    Mutex *m = new (std::nothrow) Mutex;
    if (m == nullptr) return -1;
    *out = m;
    return 0;
}

extern "C" int th_mutex_lock(th_mutex_t handle) {
    Mutex *m = static_cast<Mutex *>(handle);
    if (m == nullptr || held_by_me(m->owner)) return -1;
    try {
        m->m.lock();
    } catch (...) {
        return -1;
    }
    m->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return 0;
}

extern "C" int th_mutex_unlock(th_mutex_t handle) {
    Mutex *m = static_cast<Mutex *>(handle);
    if (m == nullptr || !held_by_me(m->owner)) return -1;
    m->owner.store(std::thread::id(), std::memory_order_relaxed);
    m->m.unlock();
    return 0;
}

extern "C" int th_rwlock_init(th_rwlock_t *out) {
    if (out == nullptr) return -1;
    RwLock *l = new (std::nothrow) RwLock;
    if (l == nullptr) return -1;
    *out = l;
    return 0;
}

extern "C" int th_rwlock_rdlock(th_rwlock_t handle) {
    RwLock *l = static_cast<RwLock *>(handle);
    if (l == nullptr || held_by_me(l->writer)) return -1;
    try {
        l->m.lock_shared();
    } catch (...) {
        return -1;
    }
    l->readers.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

extern "C" int th_rwlock_rdunlock(th_rwlock_t handle) {
    RwLock *l = static_cast<RwLock *>(handle);
    if (l == nullptr) return -1;
    // Only a lock with readers can be released as a reader; which thread reads is not tracked.
    long n = l->readers.load(std::memory_order_relaxed);
    do {
        if (n <= 0) return -1;
    } while (!l->readers.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
    l->m.unlock_shared();
    return 0;
}

extern "C" int th_rwlock_wrlock(th_rwlock_t handle) {
    RwLock *l = static_cast<RwLock *>(handle);
    if (l == nullptr || held_by_me(l->writer)) return -1;
    try {
        l->m.lock();
    } catch (...) {
        return -1;
    }
    l->writer.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return 0;
}

extern "C" int th_rwlock_wrunlock(th_rwlock_t handle) {
    RwLock *l = static_cast<RwLock *>(handle);
    if (l == nullptr || !held_by_me(l->writer)) return -1;
    l->writer.store(std::thread::id(), std::memory_order_relaxed);
    l->m.unlock();
    return 0;
}
