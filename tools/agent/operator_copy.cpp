// The shapes of the lines an operator acts on (operator_copy.h).

#include "operator_copy.h"

#include <errno.h>
#include <stdlib.h>

#include <mutex>

#include "wyr_runtime.h"

namespace agent {

int journal_priority(int severity) {
    switch (severity) {
        case LOG_CRIT:
            return 2;
        case LOG_ERR:
            return 3;
        case WYR_LOG_WARNING:
            return 4;
        case LOG_DEBUG:
            return 7;
        default:
            return 6;
    }
}

std::string stderr_line(StderrForm form, int severity, const std::string &text) {
    std::string out;
    out.reserve(text.size() + 24);
    if (form == StderrForm::journal) {
        out += '<';
        out += std::to_string(journal_priority(severity));
        out += '>';
    }
    out += "host-state-agent: ";
    out += text;
    out += '\n';
    return out;
}

namespace {

// A whole decimal number from `s` up to `stop`; false for anything else (signs, spaces, overflow).
bool whole_number(const char *s, char stop, const char **end, uint64_t *value) {
    if (*s < '0' || *s > '9') return false;
    char *after = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(s, &after, 10);
    if (errno != 0 || *after != stop) return false;
    *end = after;
    *value = n;
    return true;
}

}  // namespace

bool journal_stream_is(const char *journal_stream, uint64_t dev, uint64_t ino) {
    if (journal_stream == nullptr) return false;
    const char *at = journal_stream;
    uint64_t d = 0, i = 0;
    if (!whole_number(at, ':', &at, &d) || !whole_number(at + 1, '\0', &at, &i)) return false;
    return d == dev && i == ino;
}

EventKind event_kind(int severity) {
    if (severity == LOG_CRIT || severity == LOG_ERR) return EventKind::error;
    if (severity == WYR_LOG_WARNING) return EventKind::warning;
    return EventKind::information;
}

bool CopyGuard::admit(int64_t now_ms, uint64_t *held_back) {
    if (last_refill_ms_ < 0) last_refill_ms_ = now_ms;
    if (now_ms > last_refill_ms_ && tokens_ < burst_) {
        const int64_t earned = (now_ms - last_refill_ms_) / refill_ms_;
        if (earned > 0) {
            tokens_ = earned >= burst_ - tokens_ ? burst_ : tokens_ + static_cast<int>(earned);
            last_refill_ms_ += earned * refill_ms_;
        }
    }
    if (tokens_ == burst_) last_refill_ms_ = now_ms;  // a full bucket earns nothing while it waits
    if (tokens_ == 0) {
        held_back_++;
        return false;
    }
    tokens_--;
    *held_back = held_back_;
    held_back_ = 0;
    return true;
}

bool copy_passes(uint64_t *held_back) {
    struct Guarded {
        std::mutex mu;
        CopyGuard guard{kCopyBurst, kCopyRefillMs};
    };
    // Never destroyed: libraries may log from their exit-time code.
    static Guarded *g = new Guarded;
    std::lock_guard<std::mutex> lock(g->mu);
    return g->guard.admit(wyr_monotonic_ms(), held_back);
}

std::string held_back_text(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " operator line" : " operator lines") +
           " not shown here (the log has them)";
}

}  // namespace agent
