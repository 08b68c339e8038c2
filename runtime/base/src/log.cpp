// The agent's log: one line per error_output call, with a UTC time, severity and source position, to
// standard error until autolog_init names a folder, then to DIR/host_state.log with size-based rotation.
// Lines of any length are written whole with one write each, under one mutex, so threads never interleave.
// A line the file does not take (a full disk) is counted, and the next line that goes in is preceded by one
// that says how many were lost and why.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base_internal.h"
#include "nox_dirs.h"
#include "utc_text.h"
#include "wyr_runtime.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultLimit = 10ull * 1024 * 1024;
constexpr int kMaxKeep = 1000;
constexpr const char *kLogName = "host_state.log";

// Where lines go. Written only under `mu`, by autolog_init and by writers (rotation, reopening).
struct LogState {
    std::mutex mu;
    wyr::OsFile file = wyr::kNoFile;  // the open log file; kNoFile: standard error
    std::string path;                 // DIR/host_state.log once autolog_init succeeded, else empty
    int keep = 0;
    uint64_t size = 0;  // bytes in the open file
    // Lines that did not reach the log file since the last one that did (a full disk, a file that cannot
    // be opened), and what the last failure was; the next line written is preceded by a line saying so.
    uint64_t dropped = 0;
    std::string dropped_why;
};

// Never destroyed: other libraries may still log from their own exit-time code.
LogState &state() {
    static LogState *s = new LogState;
    return *s;
}

std::atomic<uint64_t> g_limit{kDefaultLimit};
std::atomic<int> g_level{LOG_DEBUG};

// The date of the day stamped last, shared by every thread without a lock.
nox::UtcDayCache g_stamp_day{0};

// "2026-12-22T14:41:08.123Z" for now.
void utc_stamp(char (&out)[64]) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const int msec = static_cast<int>(ms - secs * 1000);
    nox::write_utc_millis(out, sizeof out, nox::utc_fields_of(secs, g_stamp_day), msec);
}

const char *base_name(const char *file) {
    const char *base = file;
    for (const char *p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// Makes out[from..] one line's worth: trailing line ends dropped, inner CR/LF written as "\r" / "\n".
void make_one_line(std::string &out, size_t from) {
    size_t end = out.size();
    while (end > from && (out[end - 1] == '\n' || out[end - 1] == '\r')) --end;
    out.resize(end);
    const char *text = out.data() + from;
    if (memchr(text, '\n', end - from) == nullptr && memchr(text, '\r', end - from) == nullptr) return;
    const std::string tail = out.substr(from);  // only texts with inner line ends pay for a copy
    out.resize(from);
    for (const char c : tail) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
}

// Paths are UTF-8 texts in the agent; std::filesystem would read a plain char text in the ANSI code page on
// Windows, so every conversion names its encoding.
fs::path fs_path(const std::string &utf8) {
    return fs::u8path(utf8);
}

std::string rotated_name(const std::string &path, int n) {
    return path + "." + std::to_string(n);
}

// Removes every rotated file numbered `first` or above, so that at most first - 1 remain whatever an
// earlier run with a larger `keep` left behind.
void remove_rotated_from(const std::string &path, int first) {
    const fs::path log = fs_path(path);
    const std::string prefix = log.filename().u8string() + ".";
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(log.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().u8string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(digits) >= first) doomed.push_back(it->path());
    }
    for (const fs::path &p : doomed) fs::remove(p, ec);
}

// host_state.log -> .1 -> ... -> .keep; the oldest (and any left over from a larger `keep`) removed.
// Failures are ignored: the log then keeps growing in place rather than losing lines.
void rotate_locked(LogState &s) {
    wyr::os_log_close(s.file);
    s.file = wyr::kNoFile;
    remove_rotated_from(s.path, s.keep > 0 ? s.keep : 1);
    if (s.keep == 0) {
        wyr::os_log_remove(s.path);
    } else {
        // A number missing from the chain only fails its own rename.
        for (int n = s.keep - 1; n >= 1; --n) {
            wyr::os_log_rename(rotated_name(s.path, n), rotated_name(s.path, n + 1));
        }
        wyr::os_log_rename(s.path, rotated_name(s.path, 1));
    }
    s.file = wyr::os_log_open(s.path, &s.size);
}

// "2026-12-22T14:41:08.123Z LOG_ERR log.cpp:120 " for a line of the log's own.
std::string line_head(int severity, const char *file, int line) {
    static const char *const kNames[] = {"LOG_CRIT", "LOG_ERR", "LOG_INFO", "LOG_DEBUG"};
    char sev[24];
    if (severity >= LOG_CRIT && severity <= LOG_DEBUG) {
        snprintf(sev, sizeof sev, "%s", kNames[severity]);
    } else {
        snprintf(sev, sizeof sev, "LOG_%d", severity);
    }
    char stamp[64];
    utc_stamp(stamp);
    std::string out;
    out.reserve(256);
    out += stamp;
    out += ' ';
    out += sev;
    out += ' ';
    out += base_name(file != nullptr ? file : "?");
    out += ':';
    out += std::to_string(line);
    out += ' ';
    return out;
}

// The line that tells of the lines the log file lost: "12 log lines dropped (no space left on device)".
std::string dropped_line(uint64_t count, const std::string &why) {
    return line_head(LOG_ERR, __FILE__, __LINE__) + std::to_string(count) +
           (count == 1 ? " log line dropped (" : " log lines dropped (") + why + ")\n";
}

void note_dropped(LogState &s, const std::string &why) {
    ++s.dropped;
    s.dropped_why = why;
}

void write_line(const std::string &line) {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A log that could not be reopened after a rotation is tried again with each line; until then the
    // lines go to standard error rather than nowhere.
    if (s.file == wyr::kNoFile && !s.path.empty()) s.file = wyr::os_log_open(s.path, &s.size);
    if (s.file == wyr::kNoFile) {
        if (!s.path.empty()) note_dropped(s, "the log file cannot be opened");
        wyr::os_log_write(wyr::os_stderr(), line.data(), line.size());
        return;
    }
    // After lost lines, the line that counts them and the line itself go in one write: both or neither.
    const std::string joined = s.dropped > 0 ? dropped_line(s.dropped, s.dropped_why) + line : std::string();
    const std::string &text = s.dropped > 0 ? joined : line;
    std::string why;
    if (!wyr::os_log_write(s.file, text.data(), text.size(), &why)) {
        note_dropped(s, why);
        wyr::os_log_write(wyr::os_stderr(), line.data(), line.size());  // the line is not lost
        return;
    }
    s.dropped = 0;
    s.dropped_why.clear();
    s.size += text.size();
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit != 0 && s.size >= limit) rotate_locked(s);
}

}  // namespace

extern "C" void error_output(int severity, const char *file, int line, const char *fmt, ...) {
    if (severity > g_level.load(std::memory_order_relaxed)) return;
    // Callers read the last error code right after a failed call, often after logging it.
    const int saved_errno = errno;
    const uint32_t saved_os_error = wyr::os_save_last_error();
    try {
        std::string out = line_head(severity, file, line);
        const size_t text_start = out.size();
        if (fmt != nullptr) {
            va_list ap;
            va_start(ap, fmt);
            const bool ok = wyr::format_append(fmt, ap, out);
            va_end(ap);
            if (!ok) out += "(unprintable log text)";
        }
        make_one_line(out, text_start);
        out += '\n';
        write_line(out);
    } catch (...) {
        // Out of memory for this line: it is dropped; the caller must never fail because of its log.
    }
    errno = saved_errno;
    wyr::os_restore_last_error(saved_os_error);
}

extern "C" int autolog_init(const char *dir, int keep) {
    if (dir == nullptr || dir[0] == '\0' || keep < 0 || keep > kMaxKeep) return -1;
    try {
        // Made without following links below the agent root: a log folder that is a link to somewhere
        // else is refused, and says so (to the log in force, or standard error).
        const std::string folder = wyr::absolute_normal(dir);
        if (folder.empty()) return -1;
        nox::DirHandle d = nox::kNoDir;
        std::string why;
        if (!nox::open_dir_below_root(wyr::agent_root(), folder, true, 0750, &d, &why)) {
            WYR_LOG(LOG_ERR, "log folder refused: %s", why.c_str());
            return -1;
        }
        nox::close_dir(d);
        const std::string path = (fs_path(folder) / kLogName).u8string();
        uint64_t size = 0;
        const wyr::OsFile f = wyr::os_log_open(path, &size);
        if (f == wyr::kNoFile) return -1;

        LogState &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        wyr::os_log_close(s.file);
        s.file = f;
        s.path = path;
        s.keep = keep;
        s.size = size;
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" void wyr_autolog_set_limit(uint64_t bytes) {
    g_limit.store(bytes, std::memory_order_relaxed);
}

extern "C" void wyr_autolog_set_level(int max_severity) {
    g_level.store(max_severity, std::memory_order_relaxed);
}

extern "C" int wyr_autolog_reopen(void) {
    try {
        LogState &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.path.empty()) return -1;
        uint64_t size = 0;
        const wyr::OsFile f = wyr::os_log_open(s.path, &size);
        if (f == wyr::kNoFile) return -1;
        wyr::os_log_close(s.file);
        s.file = f;
        s.size = size;
        return 0;
    } catch (...) {
        return -1;
    }
}
