// On Windows an isolated thread's handle is its HANDLE and its identifier its Windows thread id: the
// plug-in's OS bindings close the handle or terminate the thread through it.

#include <windows.h>

#include <gtest/gtest.h>
#include <stdint.h>

#include "ky_ev.h"
#include "ky_ev_runtime.h"
#include "os.h"
#include "thread_join.h"

namespace {

unsigned record_own_id(void *arg) {
    *static_cast<DWORD *>(arg) = GetCurrentThreadId();
    return 3;
}

TEST(IsolatedThreadWindows, HandleAndIdAreTheThreadsOwn) {
    DWORD seen = 0;
    void *handle = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(ky_ev_create_isolated_thread(&handle, nullptr, 0, record_own_id, &seen, 0, &id), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(GetThreadId(static_cast<HANDLE>(handle)), id);
    EXPECT_EQ(join_isolated_thread(handle), 3);
    EXPECT_EQ(seen, id);
}

struct Parked {
    HANDLE started;
    HANDLE never;
};

unsigned park(void *arg) {
    Parked *p = static_cast<Parked *>(arg);
    SetEvent(p->started);
    WaitForSingleObject(p->never, INFINITE);
    return 0;
}

// The thread is terminated only once it waits, never inside an allocation or the loader.
TEST(IsolatedThreadWindows, OsBindingsTerminateAndCloseIt) {
    Parked parked{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_NE(parked.started, nullptr);
    ASSERT_NE(parked.never, nullptr);
    void *handle = nullptr;
    ASSERT_EQ(ky_ev_create_isolated_thread(&handle, nullptr, 0, park, &parked, 0, nullptr), 0);
    ASSERT_EQ(WaitForSingleObject(parked.started, INFINITE), WAIT_OBJECT_0);

    HANDLE watch = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(handle), GetCurrentProcess(), &watch,
                                SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0));
    EXPECT_EQ(WaitForSingleObject(watch, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    os_thread_terminate(handle, 9);  // closes the handle too
    EXPECT_EQ(WaitForSingleObject(watch, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(watch, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(watch);

    // A thread left to finish on its own: closing the handle does not stop it.
    ResetEvent(parked.started);
    ASSERT_EQ(ky_ev_create_isolated_thread(&handle, nullptr, 0, park, &parked, 0, nullptr), 0);
    ASSERT_EQ(WaitForSingleObject(parked.started, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(handle), GetCurrentProcess(), &watch,
                                SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0));
    os_thread_close(handle);
    SetEvent(parked.never);
    EXPECT_EQ(WaitForSingleObject(watch, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(watch, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(watch);

    CloseHandle(parked.started);
    CloseHandle(parked.never);
}

}  // namespace
