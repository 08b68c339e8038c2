// The sender's batch sizing (see batch_sizer.h).

#include "batch_sizer.h"

namespace upload {

uint64_t BatchSizer::next_lines(uint64_t batch_max, uint64_t drain_rate) const {
    uint64_t lines = batch_max;
    if (slow_cap_ > 0 && slow_cap_ < lines) lines = slow_cap_;
    if (!split_.empty() && split_.front() < lines) lines = split_.front();
    if (drain_rate > 0 && drain_rate < lines) lines = drain_rate;
    return lines;
}

void BatchSizer::restart() {
    split_.clear();
    slow_cap_ = 0;
    timeouts_in_row_ = 0;
}

void BatchSizer::forget_halves() {
    split_.clear();
}

bool BatchSizer::drain_allows(int64_t now_ms, uint64_t lines, uint64_t drain_rate, int64_t *wait_ms) {
    if (drain_rate == 0) return true;
    const int64_t now_us = now_ms * 1000;
    if (next_send_us_ > now_us) {
        *wait_ms = (next_send_us_ - now_us + 999) / 1000;
        return false;
    }
    next_send_us_ = (next_send_us_ > now_us ? next_send_us_ : now_us) +
                    static_cast<int64_t>(lines * 1000000 / drain_rate);
    return true;
}

bool BatchSizer::timed_out(uint64_t lines) {
    // A slow link: after two timeouts in a row the batch is halved (down to one envelope), so that what is
    // sent fits in the time a transfer may take.
    successes_at_cap_ = 0;
    if (++timeouts_in_row_ < 2 || lines <= 1) return false;
    timeouts_in_row_ = 0;
    slow_cap_ = lines / 2;
    return true;
}

bool BatchSizer::delivered(uint64_t lines, int64_t took_ms, uint32_t timeout_seconds, uint64_t batch_max) {
    bool lifted = false;
    // Two batches in a row went through at this size, each fast enough that twice as much would too
    // (within 40% of the time a transfer may take): twice as many next.
    if (slow_cap_ > 0 && took_ms * 5 >= static_cast<int64_t>(timeout_seconds) * 2000) successes_at_cap_ = -1;
    if (slow_cap_ > 0 && ++successes_at_cap_ >= 2) {
        successes_at_cap_ = 0;
        slow_cap_ *= 2;
        if (slow_cap_ >= batch_max) {
            slow_cap_ = 0;
            lifted = true;
        }
    }
    consumed(lines);
    return lifted;
}

bool BatchSizer::split(uint64_t lines) {
    const bool first = split_.empty();
    const uint64_t half = lines / 2, rest = lines - half;
    consumed(lines);
    split_.push_front(rest);
    split_.push_front(half);
    return first;
}

void BatchSizer::consumed(uint64_t lines) {
    while (lines > 0 && !split_.empty()) {
        const uint64_t take = lines < split_.front() ? lines : split_.front();
        split_.front() -= take;
        lines -= take;
        if (split_.front() == 0) split_.pop_front();
    }
}

}  // namespace upload
