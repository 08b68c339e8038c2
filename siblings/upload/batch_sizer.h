// How many envelopes the sender's next batch may hold, and when it may go: the halves of a batch refused
// for its content while the refused lines are sought, the cap that two timeouts in a row put on a slow
// link (halved down to one envelope, doubled back after fast successes), and the spacing that drain_rate
// asks for. It only counts: the sender reads from it, tells it what happened, and logs what it decided.
#ifndef NOX_UPLOAD_BATCH_SIZER_H
#define NOX_UPLOAD_BATCH_SIZER_H

#include <stdint.h>

#include <deque>

namespace upload {

class BatchSizer {
  public:
    // At most this many lines in the next batch, with `batch_max` from the settings and `drain_rate`
    // envelopes a second (0: none).
    uint64_t next_lines(uint64_t batch_max, uint64_t drain_rate) const;

    // Settings applied afresh: no halves pending, no slow-link cap, no timeouts counted.
    void restart();
    // The halves pending are forgotten: nothing is queued, the agent root changed, or the batch in hand
    // was dropped by the spool cap.
    void forget_halves();

    // drain_rate: whether a batch of `lines` may go at `now_ms`; if not, *wait_ms says how long until it
    // may. When it may, the next batch is held back by the time this one is worth at the rate.
    bool drain_allows(int64_t now_ms, uint64_t lines, uint64_t drain_rate, int64_t *wait_ms);

    // A POST of `lines` timed out: true when it was the second in a row and the batch is halved from
    // now on (slow_cap() says to what).
    bool timed_out(uint64_t lines);
    // A POST ended otherwise than by a timeout (an answer or another failure): timeouts no longer in a
    // row.
    void not_timed_out() { timeouts_in_row_ = 0; }
    // The server took `lines` in `took_ms`; `timeout_seconds` is what a transfer may take. True when the
    // slow-link cap reached `batch_max` and is lifted.
    bool delivered(uint64_t lines, int64_t took_ms, uint32_t timeout_seconds, uint64_t batch_max);
    // `lines` were put aside for good.
    void put_aside(uint64_t lines) { consumed(lines); }
    // A batch of `lines` was refused for its content: its two halves go on their own next. True when no
    // halves were pending before (a new search begins).
    bool split(uint64_t lines);

    uint64_t slow_cap() const { return slow_cap_; }

  private:
    // The halves pending lose what was just sent or put aside.
    void consumed(uint64_t lines);

    std::deque<uint64_t> split_;  // line counts of the parts still to send while refused lines are sought
    uint64_t slow_cap_ = 0;       // lines per batch after timeouts in a row (0: none)
    int timeouts_in_row_ = 0, successes_at_cap_ = 0;
    int64_t next_send_us_ = 0;  // drain_rate: nothing is sent before (monotonic, microseconds)
};

}  // namespace upload

#endif
