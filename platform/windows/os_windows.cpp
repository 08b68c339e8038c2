// Windows bindings of the OS services the plug-in uses (os.h): GetSystemTime(AsFileTime), Sleep, thread
// handles, GetLastError, the CRT's calendar functions and the file operations of the sequence number file.
// The file operations are those of nox_file.h, whose system calls go through the table of os_syscall.h.

#include "os.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "nox_dirs.h"
#include "nox_file.h"
#include "nox_utf16.h"
#include "wyrbase.h"

extern "C" int os_utc_now(os_utc_time *out) {
    if (out == nullptr) return -1;
    SYSTEMTIME st;
    GetSystemTime(&st);
    out->year = st.wYear;
    out->month = st.wMonth;
    out->day = st.wDay;
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    out->msec = st.wMilliseconds;
    return 0;
}

extern "C" int os_utc_clock(int64_t *seconds, int *msec) {
    if (seconds == nullptr || msec == nullptr) return -1;
    // 100-nanosecond intervals since 1601-01-01, the same clock GetSystemTime reads.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr uint64_t kEpochTicks = 116444736000000000ull;  // 1970-01-01 in those intervals
    if (ticks < kEpochTicks) return -1;                      // a clock before 1970 is no clock
    const uint64_t ms = (ticks - kEpochTicks) / 10000;
    *seconds = static_cast<int64_t>(ms / 1000);
    *msec = static_cast<int>(ms % 1000);
    return 0;
}

extern "C" int64_t os_time_seconds(void) {
    const __time64_t t = _time64(nullptr);
    return t == static_cast<__time64_t>(-1) ? -1 : static_cast<int64_t>(t);
}

extern "C" int os_gmtime(int64_t t, struct tm *out) {
    const __time64_t tt = static_cast<__time64_t>(t);
    return out != nullptr && _gmtime64_s(out, &tt) == 0 ? 0 : -1;
}

extern "C" int os_localtime(int64_t t, struct tm *out) {
    const __time64_t tt = static_cast<__time64_t>(t);
    return out != nullptr && _localtime64_s(out, &tt) == 0 ? 0 : -1;
}

extern "C" int64_t os_mktime(struct tm *tm) {
    if (tm == nullptr) return -1;
    return static_cast<int64_t>(_mktime64(tm));
}

struct os_mutex {
    SRWLOCK lock;
};

extern "C" os_mutex *os_mutex_create(void) {
    os_mutex *m = static_cast<os_mutex *>(malloc(sizeof(os_mutex)));
    if (m != nullptr) InitializeSRWLock(&m->lock);
    return m;
}

struct os_event {
    HANDLE handle;  // an auto-reset event
};

extern "C" os_event *os_event_create(void) {
    os_event *e = static_cast<os_event *>(malloc(sizeof(os_event)));
    if (e == nullptr) return nullptr;
    e->handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (e->handle == nullptr) {
        free(e);
        return nullptr;
    }
    return e;
}

extern "C" void os_event_set(os_event *e) {
    SetEvent(e->handle);
}

static_assert(OS_EVENT_FOREVER == INFINITE, "an endless wait is the system's own");

extern "C" int os_event_wait(os_event *e, uint32_t timeout_ms) {
    return WaitForSingleObject(e->handle, timeout_ms) == WAIT_OBJECT_0 ? 0 : -1;
}

extern "C" void os_mutex_lock(os_mutex *m) {
    AcquireSRWLockExclusive(&m->lock);
}

extern "C" void os_mutex_unlock(os_mutex *m) {
    ReleaseSRWLockExclusive(&m->lock);
}

extern "C" void os_sleep_ms(uint32_t ms) {
    Sleep(ms);
}

extern "C" void os_release_free_memory(void) {
    _heapmin();
}

extern "C" void os_thread_terminate(void *handle, uint32_t exit_code) {
    if (handle == nullptr) return;
    TerminateThread(static_cast<HANDLE>(handle), exit_code);
    CloseHandle(static_cast<HANDLE>(handle));
}

extern "C" void os_thread_close(void *handle) {
    if (handle != nullptr) CloseHandle(static_cast<HANDLE>(handle));
}

extern "C" int os_thread_no_wake_preemption(void) {
    // Without the boost a woken thread gets over its base priority, it cannot preempt the thread that woke
    // it, whose priority it shares.
    return SetThreadPriorityBoost(GetCurrentThread(), TRUE) ? 0 : -1;
}

extern "C" void os_exit_process(int status) {
    fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
}

extern "C" int os_last_error(void) {
    return static_cast<int>(GetLastError());
}

// True when the folder of `path` may be used: walked from the agent root, no part below the root a
// reparse point (nox_dirs.h). A refused folder is logged with what it is.
static bool parent_allowed(const char *path) {
    std::string dir, name, why;
    if (path == nullptr || !nox::split_parent(path, &dir, &name)) return false;
    char root[4096];
    if (dirutils_path_transform("@/..", root, sizeof root) != 0) root[0] = '\0';
    nox::DirHandle d = nox::kNoDir;
    if (nox::open_dir_below_root(root, dir, false, 0, &d, &why)) return true;
    if (why.find("is a link") != std::string::npos || why.find("is not a folder") != std::string::npos)
        WYR_LOG(LOG_ERR, "folder refused: %s", why.c_str());
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return false;
}

extern "C" int os_file_exists(const char *path) {
    if (!parent_allowed(path)) return 0;
    nox::FileId id;
    int e = 0;
    return nox::file_stat(nullptr, path, true, &id, nullptr, &e) == 1 ? 1 : 0;
}

extern "C" int os_file_remove(const char *path) {
    int e = 0;
    if (!parent_allowed(path)) return -1;
    if (nox::file_remove(nullptr, path, &e) == 1) return 0;
    SetLastError(e != 0 ? static_cast<DWORD>(e) : ERROR_FILE_NOT_FOUND);
    return -1;
}

extern "C" int os_file_read(const char *path, void *buf, size_t cap, size_t *got) {
    if (path == nullptr || (buf == nullptr && cap > 0) || got == nullptr) return -1;
    *got = 0;
    if (!parent_allowed(path)) return -1;
    // The file holds no line ends, so text and binary read alike. A folder, pipe or device at its name is
    // refused, and so is a link.
    nox::File f;
    int e = 0;
    const nox::FileOpen r = f.open(nullptr, path, nox::kFileRead, 0, nullptr, &e);
    if (r != nox::FileOpen::kOk) {
        SetLastError(static_cast<DWORD>(e));
        return r == nox::FileOpen::kNotRegular || r == nox::FileOpen::kLink ? -3 : -1;
    }
    if (!f.read(buf, cap, got, &e)) {
        SetLastError(static_cast<DWORD>(e));
        return -2;
    }
    return 0;
}

extern "C" int os_file_replace(const char *path, const void *data, size_t len) {
    if (path == nullptr || (data == nullptr && len > 0)) return -1;
    std::string dir, name;
    if (!parent_allowed(path) || !nox::split_parent(path, &dir, &name)) return -1;
    nox::FileDir folder;
    folder.path = dir;
    int e = 0;
    const int step = nox::file_replace(folder, name, data, len, 0640, true, &e);
    if (step != 0) SetLastError(static_cast<DWORD>(e));
    return step;
}
