// Locks and the atomic add: null handles answer errors, a mutex and a writer exclude everyone, readers
// share, misuse is refused, and concurrent adds lose nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "wyr_runtime.h"

namespace {

// The library has no destroy call (the agent's locks live as long as the process): handles made here
// stay reachable from this never-destroyed list for the leak checker.
std::vector<void *> &handles() {
    static auto *h = new std::vector<void *>;
    return *h;
}

th_mutex_t new_mutex() {
    th_mutex_t m = nullptr;
    EXPECT_EQ(th_mutex_init(&m), 0);
    handles().push_back(m);
    return m;
}

th_rwlock_t new_rwlock() {
    th_rwlock_t l = nullptr;
    EXPECT_EQ(th_rwlock_init(&l), 0);
    handles().push_back(l);
    return l;
}

TEST(LocksTest, NullHandlesAndNullOutAnswerErrors) {
    EXPECT_EQ(th_mutex_init(nullptr), -1);
    EXPECT_EQ(th_rwlock_init(nullptr), -1);
    EXPECT_NE(th_mutex_lock(nullptr), 0);
    EXPECT_NE(th_mutex_unlock(nullptr), 0);
    EXPECT_NE(th_rwlock_rdlock(nullptr), 0);
    EXPECT_NE(th_rwlock_rdunlock(nullptr), 0);
    EXPECT_NE(th_rwlock_wrlock(nullptr), 0);
    EXPECT_NE(th_rwlock_wrunlock(nullptr), 0);
}

TEST(LocksTest, MisuseIsRefusedInsteadOfDeadlocking) {
    th_mutex_t m = new_mutex();
    EXPECT_NE(th_mutex_unlock(m), 0);  // not held
    ASSERT_EQ(th_mutex_lock(m), 0);
    EXPECT_NE(th_mutex_lock(m), 0);                                 // already held by this thread
    std::thread([m] { EXPECT_NE(th_mutex_unlock(m), 0); }).join();  // held by another thread
    EXPECT_EQ(th_mutex_unlock(m), 0);

    th_rwlock_t l = new_rwlock();
    EXPECT_NE(th_rwlock_rdunlock(l), 0);
    EXPECT_NE(th_rwlock_wrunlock(l), 0);
    ASSERT_EQ(th_rwlock_wrlock(l), 0);
    EXPECT_NE(th_rwlock_wrlock(l), 0);
    EXPECT_NE(th_rwlock_rdlock(l), 0);
    EXPECT_EQ(th_rwlock_wrunlock(l), 0);
}

TEST(LocksTest, MutexSerialisesIncrements) {
    th_mutex_t m = new_mutex();
    long counter = 0;  // plain on purpose: the thread sanitizer build checks the lock guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ASSERT_EQ(th_mutex_lock(m), 0);
                ++counter;
                ASSERT_EQ(th_mutex_unlock(m), 0);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(counter, 8 * 5000);
}

TEST(LocksTest, ReadersShareAndWritersExcludeReaders) {
    th_rwlock_t l = new_rwlock();
    std::atomic<int> readers{0}, writers{0}, violations{0};
    long data = 0;  // written only under the write lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        const bool writer = t < 2;
        threads.emplace_back([&, writer] {
            for (int i = 0; i < 2000; ++i) {
                if (writer) {
                    ASSERT_EQ(th_rwlock_wrlock(l), 0);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
                    ++data;
                    writers.fetch_sub(1);
                    ASSERT_EQ(th_rwlock_wrunlock(l), 0);
                } else {
                    ASSERT_EQ(th_rwlock_rdlock(l), 0);
                    readers.fetch_add(1);
                    if (writers.load() != 0) ++violations;
                    volatile long seen = data;
                    (void)seen;
                    readers.fetch_sub(1);
                    ASSERT_EQ(th_rwlock_rdunlock(l), 0);
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(data, 2 * 2000);
}

TEST(LocksTest, AHeldReadLockAdmitsReadersAndHoldsOffAWriter) {
    th_rwlock_t l = new_rwlock();
    ASSERT_EQ(th_rwlock_rdlock(l), 0);

    // A second reader gets in while the first holds the lock (a generous bound, never a hang).
    auto reader = std::async(std::launch::async, [l] {
        const int r = th_rwlock_rdlock(l);
        return r == 0 ? th_rwlock_rdunlock(l) : r;
    });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(th_rwlock_wrlock(l), 0);
        written = true;
        EXPECT_EQ(th_rwlock_wrunlock(l), 0);
    });
    // The writer cannot have got in yet; a slow machine only makes this check weaker, never wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(th_rwlock_rdunlock(l), 0);
    writer.join();
    EXPECT_TRUE(written.load());
}

TEST(AtomicTest, ConcurrentAddsReturnEveryValueOnce) {
    constexpr int kThreads = 8;
    constexpr int kAdds = 50000;
    volatile uint64_t counter = 0;
    std::vector<std::vector<uint64_t>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            results[t].reserve(kAdds);
            for (int i = 0; i < kAdds; ++i) results[t].push_back(atomic_add_and_fetch_ptr(&counter, 1));
        });
    }
    for (std::thread &th : threads) th.join();

    std::vector<uint64_t> all;
    for (const auto &r : results) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads) * kAdds);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
    EXPECT_EQ(atomic_add_and_fetch_ptr(&counter, 0), static_cast<uint64_t>(kThreads) * kAdds);
}

TEST(AtomicTest, AddsWrapAndReturnTheNewValue) {
    volatile uint64_t v = UINT64_MAX - 1;
    EXPECT_EQ(atomic_add_and_fetch_ptr(&v, 3), 1u);
    EXPECT_EQ(atomic_add_and_fetch_ptr(&v, 10), 11u);
    EXPECT_EQ(atomic_add_and_fetch_ptr(nullptr, 1), 0u);
}

}  // namespace
