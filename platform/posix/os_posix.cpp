// POSIX bindings of the OS services the plug-in uses (os.h): clocks, sleeping, thread handles, the last
// error code and the few file operations of the sequence number file. The file operations are those of
// nox_file.h (every system call through the table of os_syscall.h), inside the file's folder opened from
// the agent root without following links.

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

#include "nox_dirs.h"
#include "nox_file.h"
#include "wyrbase.h"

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
// and held open while the file is used, so that its files are named inside the folder that was checked
// whatever is renamed meanwhile. A folder refused for being a link, or not a folder, is logged with what
// it is.
class CheckedDir {
  public:
    CheckedDir() = default;
    ~CheckedDir() { nox::close_dir(dir_.fd); }
    CheckedDir(const CheckedDir &) = delete;
    CheckedDir &operator=(const CheckedDir &) = delete;

    // False (errno set) when the folder of `path` cannot be had.
    bool open(const char *path) {
        if (path == nullptr || !nox::split_parent(path, &dir_.path, &name_)) {
            errno = EINVAL;
            return false;
        }
        char root[4096];
        if (dirutils_path_transform("@/..", root, sizeof root) != 0) root[0] = '\0';
        std::string why;
        if (!nox::open_dir_below_root(root, dir_.path, false, 0, &dir_.fd, &why)) {
            const int e = errno;
            if (e == ELOOP || e == ENOTDIR) WYR_LOG(LOG_ERR, "folder refused: %s", why.c_str());
            errno = e;
            return false;
        }
        return true;
    }
    const nox::FileDir &dir() const { return dir_; }
    const std::string &name() const { return name_; }

  private:
    nox::FileDir dir_;
    std::string name_;
};

extern "C" int os_file_exists(const char *path) {
    CheckedDir dir;
    nox::FileId id;
    int e = 0;
    return dir.open(path) && nox::file_stat(&dir.dir(), dir.name(), true, &id, nullptr, &e) == 1 ? 1 : 0;
}

extern "C" int os_file_remove(const char *path) {
    CheckedDir dir;
    int e = 0;
    if (!dir.open(path)) return -1;
    if (nox::file_remove(&dir.dir(), dir.name(), &e) == 1) return 0;
    errno = e != 0 ? e : ENOENT;
    return -1;
}

extern "C" int os_file_read(const char *path, void *buf, size_t cap, size_t *got) {
    if (path == nullptr || (buf == nullptr && cap > 0) || got == nullptr) return -1;
    *got = 0;
    CheckedDir dir;
    if (!dir.open(path)) return -1;
    // Never blocks: a FIFO or device put at the file's name is refused, not waited on; so is a link.
    nox::File f;
    int e = 0;
    const nox::FileOpen r = f.open(&dir.dir(), dir.name(), nox::kFileRead, 0, nullptr, &e);
    if (r != nox::FileOpen::kOk) {
        errno = e;
        return r == nox::FileOpen::kNotRegular || r == nox::FileOpen::kLink ? -3 : -1;
    }
    if (!f.read(buf, cap, got, &e)) {
        errno = e;
        return -2;
    }
    return 0;
}

extern "C" int os_file_replace(const char *path, const void *data, size_t len) {
    if (path == nullptr || (data == nullptr && len > 0)) return -1;
    // Every step names the one folder checked from the agent root, so a folder swapped for a link
    // meanwhile cannot send the file elsewhere.
    CheckedDir checked;
    if (!checked.open(path)) return -1;
    // Readable by the agent's user and group only, whatever the umask the agent was started with.
    int e = 0;
    const int step = nox::file_replace(checked.dir(), checked.name(), data, len, 0640, true, &e);
    if (step != 0) errno = e;
    return step;
}
