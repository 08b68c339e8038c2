// POSIX side of the agent host's OS services.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "agent_layout.h"
#include "agent_os.h"
#include "nox_dirs.h"
#include "nox_file.h"

namespace agent {

std::string program_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// An installed program's root is the folder above its own too (/opt/host-state-agent for its bin, whatever
// link in /usr/bin started it: program_path follows it).
std::string default_root() {
    return root_above_program();
}

void *load_library(const std::string &path, std::string &error) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *e = dlerror();
        error = e != nullptr ? e : "unknown error";
    }
    return h;
}

void *find_entry(void *library, const char *name, std::string &error) {
    dlerror();
    void *p = dlsym(library, name);
    if (p == nullptr) {
        const char *e = dlerror();
        error = e != nullptr ? e : "symbol is null";
    }
    return p;
}

std::string library_file_name(const std::string &base) {
    return base + ".so";
}

static sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void hold_stop_signals() {
    const sigset_t set = held_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that goes away must not kill the agent with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

Signal wait_for_signal(int timeout_ms) {
    const sigset_t set = held_signals();
    struct timespec ts;
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGHUP) return Signal::reload;
        if (sig > 0) return Signal::stop;
        if (errno == EINTR) continue;
        return Signal::none;
    }
}

bool wait_for_stop(int timeout_ms) {
    return wait_for_signal(timeout_ms) == Signal::stop;
}

namespace {

// The holder's process id, in ROOT/var/run/agent.lock, for the message a second agent shows; 0 when the
// file is missing (var/run removed since) or holds no number.
long read_holder_pid(const std::string &root) {
    nox::DirHandle run = nox::kNoDir;
    std::string why;
    if (!nox::open_dir_below_root(root, agent_layout::under(root, agent_layout::kRunRel), false, 0, &run,
                                  &why))
        return 0;
    const int fd = openat(static_cast<int>(run), agent_layout::kLockName,
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    nox::close_dir(run);
    if (fd < 0) return 0;
    char text[32] = {0};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    return n > 0 ? strtol(text, nullptr, 10) : 0;
}

// Writes this process's id into ROOT/var/run/agent.lock. Only what a second agent shows depends on it.
void write_holder_pid(const std::string &root) {
    nox::DirHandle run = nox::kNoDir;
    std::string why;
    if (!nox::open_dir_below_root(root, agent_layout::under(root, agent_layout::kRunRel), false, 0, &run,
                                  &why))
        return;
    char text[32];
    const int len = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // Replaced, never opened where it stands: a FIFO or link left at the name cannot stall or redirect the
    // start. A failure leaves the lock as it is; only the id a second agent would show is missing.
    nox::FileDir dir;
    dir.fd = run;
    dir.path = agent_layout::under(root, agent_layout::kRunRel);
    int err = 0;
    nox::file_replace(dir, agent_layout::kLockName, text, static_cast<size_t>(len), 0600, false, &err);
    nox::close_dir(run);
}

}  // namespace

RootLock lock_root(const std::string &root, long *pid, std::string *why) {
    *pid = 0;
    // The lock is on the root folder itself, which cannot be removed while it holds what the agent writes:
    // removing var/run (or anything else below the root) never frees it. Never closed: the lock lasts as
    // long as the process, and goes with it however it ends.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = root + ": " + strerror(errno);
        return RootLock::failed;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) {
            *pid = read_holder_pid(root);
            return RootLock::taken;
        }
        *why = root + " cannot be locked: " + strerror(e);
        return RootLock::failed;
    }
    write_holder_pid(root);
    return RootLock::held;
}

bool make_dirs(const std::string &path, int mode) {
    std::string part;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            part = path.substr(0, i);
            if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
        }
    }
    return is_dir(path);
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string write_refusal(const std::string &dir) {
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return std::string();
    if (v.f_flag & ST_RDONLY) return "read-only";
    return v.f_bavail == 0 ? "full" : "";
}

bool read_file_part(const std::string &path, uint64_t offset, size_t cap, std::string *out, uint64_t *size) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0;
    if (ok) *size = static_cast<uint64_t>(st.st_size);
    out->clear();
    if (ok && offset < *size) {
        ok = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
        const uint64_t want = *size - offset < cap ? *size - offset : cap;
        out->resize(static_cast<size_t>(want));
        const size_t got = ok && want > 0 ? fread(&(*out)[0], 1, out->size(), f) : 0;
        out->resize(got);
        ok = ok && !ferror(f);
    }
    fclose(f);
    return ok;
}

long process_id() {
    return static_cast<long>(getpid());
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void exit_now(int status) {
    fflush(nullptr);
    _exit(status);
}

}  // namespace agent
