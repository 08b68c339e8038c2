// POSIX bindings of the OS services the plug-in uses (os.h): clocks, sleeping, thread handles, the last
// error code and the few file operations of the sequence number file. The file operations reach the system
// through the table of os_syscall.h; the file's folder is opened from the agent root without following
// links first.

#include "os.h"

#include <errno.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <tuple>

#include "nox_dirs.h"
#include "os_syscall.h"
#include "syscall_table.h"
#include "wyrbase.h"

// ---- module state: the system calls of the file operations ---------------------------------------------
// One entry per call (os_syscall.h). Tests swap entries through os_set_syscall while no file operation
// runs; every call reads its entry with one atomic load, from any thread.
namespace {

enum syscall_index { kOpen, kRead, kWrite, kFsync, kClose, kRename, kUnlink, kStat, kSyscallCount };
using syscall_types = std::tuple<int (*)(const char *, int, mode_t), ssize_t (*)(int, void *, size_t),
                                 ssize_t (*)(int, const void *, size_t), int (*)(int), int (*)(int),
                                 int (*)(const char *, const char *), int (*)(const char *),
                                 int (*)(const char *, struct stat *)>;
using table_t = nox_os::syscall_table<syscall_types>;
static_assert(table_t::kCount == kSyscallCount, "one type per entry");

// open takes its mode as a variadic argument, and stat may be a macro: the table holds plain functions.
int system_open(const char *path, int flags, mode_t mode) {
    return open(path, flags, mode);
}
int system_stat(const char *path, struct stat *st) {
    return stat(path, st);
}

table_t g_syscalls = {{
    table_t::entry<kOpen>("open", system_open),
    table_t::entry<kRead>("read", read),
    table_t::entry<kWrite>("write", write),
    table_t::entry<kFsync>("fsync", fsync),
    table_t::entry<kClose>("close", close),
    table_t::entry<kRename>("rename", rename),
    table_t::entry<kUnlink>("unlink", unlink),
    table_t::entry<kStat>("stat", system_stat),
}};

}  // namespace

nox_os::syscall_entry *nox_os::os_table(size_t *count) {
    *count = kSyscallCount;
    return g_syscalls.entries;
}

#include "utc_text.h"

namespace {

// The date of the day read last, shared by every thread without a lock.
nox::UtcDayCache g_utc_day{0};

}  // namespace

extern "C" int os_utc_now(os_utc_time *out) {
    struct timespec ts;
    if (out == nullptr || clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    const nox::UtcFields f = nox::utc_fields_of(static_cast<int64_t>(ts.tv_sec), g_utc_day);
    out->year = f.year;
    out->month = f.month;
    out->day = f.day;
    out->hour = f.hour;
    out->minute = f.minute;
    out->second = f.second;
    out->msec = static_cast<int>(ts.tv_nsec / 1000000);
    return 0;
}

extern "C" int os_utc_clock(int64_t *seconds, int *msec) {
    struct timespec ts;
    if (seconds == nullptr || msec == nullptr || clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    *seconds = static_cast<int64_t>(ts.tv_sec);
    *msec = static_cast<int>(ts.tv_nsec / 1000000);
    return 0;
}

extern "C" int64_t os_time_seconds(void) {
    const time_t t = time(nullptr);
    return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

extern "C" int os_gmtime(int64_t t, struct tm *out) {
    const time_t tt = static_cast<time_t>(t);
    return out != nullptr && gmtime_r(&tt, out) != nullptr ? 0 : -1;
}

extern "C" int os_localtime(int64_t t, struct tm *out) {
    const time_t tt = static_cast<time_t>(t);
    return out != nullptr && localtime_r(&tt, out) != nullptr ? 0 : -1;
}

extern "C" int64_t os_mktime(struct tm *tm) {
    if (tm == nullptr) return -1;
    return static_cast<int64_t>(mktime(tm));
}

struct os_mutex {
    pthread_mutex_t m;
};

extern "C" os_mutex *os_mutex_create(void) {
    os_mutex *m = static_cast<os_mutex *>(malloc(sizeof(os_mutex)));
    if (m == nullptr) return nullptr;
    if (pthread_mutex_init(&m->m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

// state: 0 unset, 1 set, 2 unset with the thread asleep on the futex word.
struct os_event {
    std::atomic<uint32_t> state;
};

extern "C" os_event *os_event_create(void) {
    os_event *e = static_cast<os_event *>(malloc(sizeof(os_event)));
    if (e != nullptr) new (&e->state) std::atomic<uint32_t>(0);
    return e;
}

extern "C" void os_event_set(os_event *e) {
    if (e->state.exchange(1, std::memory_order_acq_rel) == 2)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&e->state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                0);
}

static int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

extern "C" int os_event_wait(os_event *e, uint32_t timeout_ms) {
    const bool forever = timeout_ms == OS_EVENT_FOREVER;
    const int64_t deadline = forever ? 0 : monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    for (;;) {
        uint32_t s = e->state.load(std::memory_order_acquire);
        if (s == 1) {
            if (e->state.compare_exchange_weak(s, 0, std::memory_order_acq_rel)) return 0;
            continue;
        }
        if (s == 0 && !e->state.compare_exchange_weak(s, 2, std::memory_order_acq_rel)) continue;
        timespec rel{};
        if (!forever) {
            const int64_t left = deadline - monotonic_ns();
            if (left <= 0) {
                // No longer asleep, so that a later set makes no system call; a set that came first counts.
                uint32_t asleep = 2;
                if (e->state.compare_exchange_strong(asleep, 0, std::memory_order_acq_rel)) return -1;
                continue;
            }
            rel.tv_sec = static_cast<time_t>(left / 1000000000);
            rel.tv_nsec = static_cast<long>(left % 1000000000);
        }
        // Asleep while the word still reads 2; a set in between makes the call return at once.
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&e->state), FUTEX_WAIT_PRIVATE, 2,
                forever ? nullptr : &rel, nullptr, 0);
    }
}

extern "C" void os_mutex_lock(os_mutex *m) {
    pthread_mutex_lock(&m->m);
}

extern "C" void os_mutex_unlock(os_mutex *m) {
    pthread_mutex_unlock(&m->m);
}

extern "C" void os_sleep_ms(uint32_t ms) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

extern "C" void os_release_free_memory(void) {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// ky_ev stores a pthread_t in the handle slot.
static pthread_t handle_thread(void *handle) {
    return reinterpret_cast<pthread_t>(handle);
}

extern "C" void os_thread_terminate(void *handle, uint32_t exit_code) {
    (void)exit_code;  // a cancelled POSIX thread has no exit code of its own
    if (handle == nullptr) return;
    pthread_cancel(handle_thread(handle));
    pthread_detach(handle_thread(handle));
}

extern "C" void os_thread_close(void *handle) {
    if (handle != nullptr) pthread_detach(handle_thread(handle));
}

extern "C" int os_thread_no_wake_preemption(void) {
    // A SCHED_BATCH thread keeps its share of the processor but never preempts the running thread when it
    // wakes. Allowed without privileges.
    sched_param param{};
    return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0 ? 0 : -1;
}

extern "C" void os_exit_process(int status) {
    // No atexit handlers or static destructors: other threads of the agent may still be running.
    fflush(nullptr);
    _exit(status);
}

extern "C" int os_last_error(void) {
    return errno;
}

// The folder of a file below the agent root, walked from the root without following links (nox_dirs.h)
// and held open while the file is used. Its files are named through /proc/self/fd/N, which is the folder
// that was checked whatever is renamed meanwhile; without /proc, by the plain path. A folder refused for
// being a link, or not a folder, is logged with what it is.
class CheckedDir {
  public:
    CheckedDir() = default;
    ~CheckedDir() { nox::close_dir(fd_); }
    CheckedDir(const CheckedDir &) = delete;
    CheckedDir &operator=(const CheckedDir &) = delete;

    // False (errno set) when the folder of `path` cannot be had.
    bool open(const char *path) {
        std::string dir;
        if (path == nullptr || !nox::split_parent(path, &dir, &name_)) {
            errno = EINVAL;
            return false;
        }
        char root[4096];
        if (dirutils_path_transform("@/..", root, sizeof root) != 0) root[0] = '\0';
        std::string why;
        if (!nox::open_dir_below_root(root, dir, false, 0, &fd_, &why)) {
            const int e = errno;
            if (e == ELOOP || e == ENOTDIR) WYR_LOG(LOG_ERR, "folder refused: %s", why.c_str());
            errno = e;
            return false;
        }
        const std::string held = "/proc/self/fd/" + std::to_string(static_cast<long long>(fd_));
        struct stat by_fd, by_proc;
        const bool proc = fstat(static_cast<int>(fd_), &by_fd) == 0 && stat(held.c_str(), &by_proc) == 0 &&
                          by_fd.st_dev == by_proc.st_dev && by_fd.st_ino == by_proc.st_ino;
        dir_ = proc ? held : dir;
        return true;
    }
    // The folder, and a file in it, as paths for the system calls.
    const std::string &dir() const { return dir_; }
    std::string file(const std::string &suffix = std::string()) const { return dir_ + "/" + name_ + suffix; }

  private:
    nox::DirHandle fd_ = nox::kNoDir;
    std::string dir_;
    std::string name_;
};

extern "C" int os_file_exists(const char *path) {
    CheckedDir dir;
    struct stat st;
    return dir.open(path) && g_syscalls.call<kStat>(dir.file().c_str(), &st) == 0 ? 1 : 0;
}

extern "C" int os_file_remove(const char *path) {
    CheckedDir dir;
    return dir.open(path) && g_syscalls.call<kUnlink>(dir.file().c_str()) == 0 ? 0 : -1;
}

extern "C" int os_file_read(const char *path, void *buf, size_t cap, size_t *got) {
    if (path == nullptr || (buf == nullptr && cap > 0) || got == nullptr) return -1;
    *got = 0;
    CheckedDir dir;
    if (!dir.open(path)) return -1;
    // Non-blocking, so that a FIFO in the file's place cannot hold the caller at the open; only a regular
    // file is read (a read ignores O_NONBLOCK on it).
    const int fd = g_syscalls.call<kOpen>(dir.file().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, mode_t{0});
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        g_syscalls.call<kClose>(fd);
        return -3;
    }
    char *p = static_cast<char *>(buf);
    while (*got < cap) {
        const ssize_t n = g_syscalls.call<kRead>(fd, p + *got, cap - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            g_syscalls.call<kClose>(fd);
            errno = e;
            return -2;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    g_syscalls.call<kClose>(fd);
    return 0;
}

static int write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        const ssize_t n = g_syscalls.call<kWrite>(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

extern "C" int os_file_replace(const char *path, const void *data, size_t len) {
    if (path == nullptr || (data == nullptr && len > 0)) return -1;
    // Every step names the one folder checked from the agent root, so a folder swapped for a link
    // meanwhile cannot send the file elsewhere.
    CheckedDir checked;
    if (!checked.open(path)) return -1;
    // One fixed temporary name per target: a save killed half-way leaves at most that one file, which the
    // next save overwrites. Callers serialise their saves of one target.
    const std::string target = checked.file();
    const std::string tmp = checked.file(".tmp");
    const int fd = g_syscalls.call<kOpen>(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                          mode_t{0640});
    if (fd < 0) return -1;
    // Readable by the agent's user and group only, whatever the umask the agent was started with.
    if (fchmod(fd, 0640) != 0) {
        // The file keeps the mode it was made with, which the umask can only have narrowed.
    }
    int step = 0;
    if (write_all(fd, static_cast<const char *>(data), len) != 0) {
        step = -2;
    } else if (g_syscalls.call<kFsync>(fd) != 0) {
        step = -3;
    }
    if (g_syscalls.call<kClose>(fd) != 0 && step == 0) step = -2;
    if (step == 0 && g_syscalls.call<kRename>(tmp.c_str(), target.c_str()) != 0) step = -4;
    if (step != 0) {
        const int e = errno;
        g_syscalls.call<kUnlink>(tmp.c_str());
        errno = e;
        return step;
    }
    // The rename itself must reach the disk too: sync the folder that holds the file. When that fails the
    // new content is in place but may not survive a crash, and the caller is told so.
    const int dfd =
        g_syscalls.call<kOpen>(checked.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0});
    if (dfd < 0) return -5;
    const int synced = g_syscalls.call<kFsync>(dfd);
    const int e = errno;
    g_syscalls.call<kClose>(dfd);
    errno = e;
    return synced == 0 ? 0 : -5;
}
