/* Operating system services the plug-in uses, declared once and implemented per OS (platform/posix,
 * platform/windows) and by the unit-test doubles. Callers never test which OS they run on. */
#ifndef NOX_OS_H
#define NOX_OS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A reading of the UTC calendar clock with milliseconds. */
typedef struct os_utc_time {
    int year;   /* e.g. 2026 */
    int month;  /* 1 to 12 */
    int day;    /* 1 to 31 */
    int hour;   /* 0 to 23 */
    int minute; /* 0 to 59 */
    int second; /* 0 to 59 (60 only where the clock reports a leap second) */
    int msec;   /* 0 to 999 */
} os_utc_time;

/* Reads the UTC calendar clock once (GetSystemTime on Windows). 0, or -1. */
int os_utc_now(os_utc_time *out);

/* Reads the same clock once as whole seconds since 1970-01-01T00:00:00Z and the milliseconds into that
 * second, 0 to 999 (GetSystemTimeAsFileTime on Windows), for callers that keep their own calendar. 0, or
 * -1. */
int os_utc_clock(int64_t *seconds, int *msec);

/* Whole seconds since the epoch, or -1 when the clock cannot be read (time()). */
int64_t os_time_seconds(void);

/* Calendar breakdowns of an epoch time, UTC and local (gmtime_s / localtime_s on Windows). 0, or -1. */
int os_gmtime(int64_t t, struct tm *out);
int os_localtime(int64_t t, struct tm *out);
/* mktime: reads *tm as local time (tm_isdst as given), or -1. */
int64_t os_mktime(struct tm *tm);

/* Sleeps the calling thread. */
void os_sleep_ms(uint32_t ms);

/* A lock of the plug-in's own for short sections (an SRW lock on Windows, a pthread mutex elsewhere). It is
 * made once and lives as long as the process; os_mutex_create answers null when it cannot make one. The
 * lock and unlock calls take a lock that os_mutex_create made. */
typedef struct os_mutex os_mutex;
os_mutex *os_mutex_create(void);
void os_mutex_lock(os_mutex *m);
void os_mutex_unlock(os_mutex *m);

/* A wake-up for one waiting thread (an auto-reset event): setting it never blocks and costs no system
 * call unless the thread waits; a set made while the thread is not waiting makes its next wait return at
 * once. Made once, it lives as long as the process; os_event_create answers null when it cannot make one.
 * Only one thread waits on an event. */
typedef struct os_event os_event;
os_event *os_event_create(void);
void os_event_set(os_event *e);
/* Waits until the event is set, and leaves it unset (0), or until timeout_ms have passed (-1);
 * OS_EVENT_FOREVER waits without a limit. */
#define OS_EVENT_FOREVER 0xFFFFFFFFu
int os_event_wait(os_event *e, uint32_t timeout_ms);

/* Gives the heap's free memory back to the system (malloc_trim with glibc, _heapmin on Windows), so that
 * a collection's peak does not stay resident while the plug-in idles. */
void os_release_free_memory(void);

/* Thread handles as ky_ev_create_isolated_thread stores them. */
void os_thread_terminate(void *handle, uint32_t exit_code);
void os_thread_close(void *handle);
/* For a background thread that others wake: its wake-ups no longer preempt the thread that woke it, which
 * then goes on at once; the woken thread runs at its next turn, with its fair share as before (Linux:
 * SCHED_BATCH; Windows: no dynamic priority boost). 0 done; -1 not, the thread runs on as it was. */
int os_thread_no_wake_preemption(void);
/* Ends the whole process at once with the given exit status. */
void os_exit_process(int status);

/* The calling thread's last error code (errno on POSIX, GetLastError on Windows). */
int os_last_error(void);

/* Files, by full path. */
int os_file_exists(const char *path);
/* 0 removed, -1 not. */
int os_file_remove(const char *path);
/* Reads at most cap bytes from the start of the file into buf and stores the count in *got.
 * 0 read (possibly 0 bytes), -1 the file cannot be opened, -2 a read error, -3 not a regular file (a FIFO,
 * a device, a folder, a link): refused without blocking and without reading. */
int os_file_read(const char *path, void *buf, size_t cap, size_t *got);
/* Replaces the file's content with len bytes as one atomic step: the data goes to a temporary file beside
 * it, is flushed and synced, and replaces the file; the folder is synced. The file always holds either its
 * old content or the new one. The temporary file is PATH.tmp, so saves of one file must not overlap (callers
 * serialise them); a leftover from a save that was killed is overwritten by the next. 0, or the failed step:
 * -1 create, -2 write, -3 sync, -4 replace (each leaves the old content and no temporary file), -5 the
 * folder sync after the replace (POSIX: the new content is in place but may not survive a crash). */
int os_file_replace(const char *path, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
