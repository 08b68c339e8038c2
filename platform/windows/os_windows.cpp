// Windows bindings of the OS services the plug-in uses (os.h): GetSystemTime(AsFileTime), Sleep, thread
// handles, GetLastError, the CRT's calendar functions and the file operations of the sequence number file.
// The file operations reach the system through the table of os_syscall.h.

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
#include <tuple>

#include "nox_dirs.h"
#include "nox_utf16.h"
#include "os_syscall.h"
#include "syscall_table.h"
#include "wyrbase.h"

// ---- module state: the system calls of the file operations ---------------------------------------------
// One entry per call (os_syscall.h). Tests swap entries through os_set_syscall while no file operation
// runs; every call reads its entry with one atomic load, from any thread.
namespace {

enum syscall_index {
    kGetFileAttributesW,
    kDeleteFileW,
    kWfopen,
    kFread,
    kWopen,
    kFdopen,
    kFwrite,
    kFflush,
    kCommit,
    kFclose,
    kClose,
    kMoveFileExW,
    kSyscallCount
};
using syscall_types =
    std::tuple<DWORD (*)(const wchar_t *), BOOL (*)(const wchar_t *),
               FILE *(*)(const wchar_t *, const wchar_t *), size_t (*)(void *, size_t, size_t, FILE *),
               int (*)(const wchar_t *, int, int), FILE *(*)(int, const char *),
               size_t (*)(const void *, size_t, size_t, FILE *), int (*)(FILE *), int (*)(int),
               int (*)(FILE *), int (*)(int), BOOL (*)(const wchar_t *, const wchar_t *, DWORD)>;
using table_t = nox_os::syscall_table<syscall_types>;
static_assert(table_t::kCount == kSyscallCount, "one type per entry");

// The table holds plain functions of fixed signatures: the API's own are WINAPI, and _wopen is variadic.
DWORD system_get_file_attributes(const wchar_t *path) {
    return GetFileAttributesW(path);
}
BOOL system_delete_file(const wchar_t *path) {
    return DeleteFileW(path);
}
int system_wopen(const wchar_t *path, int flags, int mode) {
    return _wopen(path, flags, mode);
}
BOOL system_move_file(const wchar_t *from, const wchar_t *to, DWORD flags) {
    return MoveFileExW(from, to, flags);
}

table_t g_syscalls = {{
    table_t::entry<kGetFileAttributesW>("GetFileAttributesW", system_get_file_attributes),
    table_t::entry<kDeleteFileW>("DeleteFileW", system_delete_file),
    table_t::entry<kWfopen>("_wfopen", _wfopen),
    table_t::entry<kFread>("fread", fread),
    table_t::entry<kWopen>("_wopen", system_wopen),
    table_t::entry<kFdopen>("_fdopen", _fdopen),
    table_t::entry<kFwrite>("fwrite", fwrite),
    table_t::entry<kFflush>("fflush", fflush),
    table_t::entry<kCommit>("_commit", _commit),
    table_t::entry<kFclose>("fclose", fclose),
    table_t::entry<kClose>("_close", _close),
    table_t::entry<kMoveFileExW>("MoveFileExW", system_move_file),
}};

}  // namespace

nox_os::syscall_entry *nox_os::os_table(size_t *count) {
    *count = kSyscallCount;
    return g_syscalls.entries;
}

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

// Paths are UTF-8 inside the agent; the file API wants UTF-16. False for a path that is empty or not valid
// UTF-8, which names no file.
static bool wide(const char *path, std::wstring *out) {
    return path != nullptr && nox::to_utf16(path, out) && !out->empty();
}

// True when the folder of `path` may be used: walked from the agent root, no part below the root a
// reparse point (nox_dirs.h). A refused folder is logged with what it is.
static bool parent_allowed(const char *path) {
    std::string dir, name, why;
    if (!nox::split_parent(path, &dir, &name)) return false;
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
    if (path == nullptr || !parent_allowed(path)) return 0;
    std::wstring w;
    if (!wide(path, &w)) return 0;
    return g_syscalls.call<kGetFileAttributesW>(w.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

extern "C" int os_file_remove(const char *path) {
    std::wstring w;
    return path != nullptr && parent_allowed(path) && wide(path, &w) &&
                   g_syscalls.call<kDeleteFileW>(w.c_str())
               ? 0
               : -1;
}

extern "C" int os_file_read(const char *path, void *buf, size_t cap, size_t *got) {
    if (path == nullptr || (buf == nullptr && cap > 0) || got == nullptr) return -1;
    *got = 0;
    if (!parent_allowed(path)) return -1;
    // Text mode: the file holds no line ends, so text and binary read alike.
    std::wstring w;
    if (!wide(path, &w)) return -1;
    // Only a regular file is read: a folder, a pipe or a device in its place is refused.
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return -3;
    FILE *f = g_syscalls.call<kWfopen>(w.c_str(), L"rt");
    if (f == nullptr) return -1;
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != FILE_TYPE_DISK) {
        g_syscalls.call<kFclose>(f);
        return -3;
    }
    *got = g_syscalls.call<kFread>(buf, size_t{1}, cap, f);
    const int err = ferror(f);
    g_syscalls.call<kFclose>(f);
    return err != 0 ? -2 : 0;
}

extern "C" int os_file_replace(const char *path, const void *data, size_t len) {
    if (path == nullptr || (data == nullptr && len > 0)) return -1;
    if (!parent_allowed(path)) return -1;
    // One fixed temporary name per target: a save killed half-way leaves at most that one file, which the
    // next save overwrites. Callers serialise their saves of one target.
    std::wstring target;
    if (!wide(path, &target)) return -1;
    const std::wstring tmp = target + L".tmp";
    const int fd =
        g_syscalls.call<kWopen>(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return -1;
    FILE *f = g_syscalls.call<kFdopen>(fd, "wt");
    if (f == nullptr) {
        g_syscalls.call<kClose>(fd);
        g_syscalls.call<kDeleteFileW>(tmp.c_str());
        return -1;
    }
    int step = 0;
    if (len > 0 && g_syscalls.call<kFwrite>(data, size_t{1}, len, f) != len) step = -2;
    if (step == 0 && g_syscalls.call<kFflush>(f) != 0) step = -2;
    // Commit the data to disk before the replace, so the file never names unwritten data.
    if (step == 0 && g_syscalls.call<kCommit>(_fileno(f)) != 0) step = -3;
    if (g_syscalls.call<kFclose>(f) != 0 && step == 0) step = -2;
    if (step == 0 &&
        !g_syscalls.call<kMoveFileExW>(tmp.c_str(), target.c_str(),
                                       DWORD{MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH}))
        step = -4;
    if (step != 0) {
        const DWORD e = GetLastError();
        g_syscalls.call<kDeleteFileW>(tmp.c_str());
        SetLastError(e);
    }
    return step;
}
