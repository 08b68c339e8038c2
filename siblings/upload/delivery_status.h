// The delivery's state and counters as ROOT/var/outbox/delivery.json shows them (host-state-ctl delivery
// prints it): replaced whole on every change of state, and at most once a second for the queue figures
// alone, with the time of the write last so that a reader tells a status nobody keeps any more. The
// counters go on across a stop and a start: they are read back from the file a run finds.
#ifndef NOX_UPLOAD_DELIVERY_STATUS_H
#define NOX_UPLOAD_DELIVERY_STATUS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "outbox.h"

namespace upload {

enum class DeliveryState {
    kStarting,
    kIdle,            // everything is delivered
    kSending,         // a batch is on its way (or waits for drain_rate)
    kRetrying,        // a failure: the next attempt waits
    kAuthError,       // the credentials were refused: the batch waits for new ones
    kRejectsAll,      // the receiver refused every envelope of many batches in a row: the batch waits
    kSettingsError,   // upload.conf cannot be used: delivery waits until it is fixed
    kNoUrl,           // no url: the outbox is kept for another program
    kTransportError,  // no transport for the settings
    kOutboxError,     // the outbox cannot be opened or read again
    kStopped,         // the agent stopped delivery
};

// The state as the status file writes it ("idle", "auth_error", ...).
const char *state_name(DeliveryState state);

class DeliveryStatus {
  public:
    DeliveryState state() const { return state_; }
    const std::string &detail() const { return detail_; }
    // True when the state or its detail changed.
    bool set(DeliveryState state, const std::string &detail);

    void attempted(int64_t wall_ms) { last_attempt_wall_ = wall_ms; }
    void set_attempt_result(const std::string &result) { last_attempt_result_ = result; }
    int64_t last_attempt_ms() const { return last_attempt_wall_; }
    void error(const std::string &what, int64_t wall_ms) {
        last_error_ = what;
        last_error_wall_ = wall_ms;
    }
    void delivered(uint64_t lines, int64_t wall_ms) {
        delivered_ += lines;
        delivered_batches_++;
        last_success_wall_ = wall_ms;
        failing_since_wall_ = 0;
    }
    // A delivery attempt failed: failing since then, unless it failed already with no success between.
    void failing(int64_t wall_ms) {
        if (failing_since_wall_ == 0) failing_since_wall_ = wall_ms;
    }
    int64_t failing_since_ms() const { return failing_since_wall_; }
    // Every configured url as it may be shown, in the order of upload.conf (the one in use is render's).
    void set_urls(const std::vector<std::string> &shown) { urls_ = shown; }
    void rejected(uint64_t lines) {
        rejected_ += lines;
        rejected_batches_++;
    }
    // Lines put aside that went back to the queue (the receiver refused everything, not them).
    void unrejected(uint64_t lines, uint64_t batches) {
        rejected_ -= lines < rejected_ ? lines : rejected_;
        rejected_batches_ -= batches < rejected_batches_ ? batches : rejected_batches_;
    }

    // The counters (and the last error and since when delivery fails, unless known already) of the status
    // file's text that an earlier run wrote; a text that is not JSON changes nothing.
    void load(const std::string &text);

    // The document for the outbox's figures, the settings' url (as it may be shown) and the wall time of the
    // next attempt (0: none), or "" when it is not due: within a second of the last write unless `force`, and
    // for a change of the queue figures alone at most once a second (at least every kStatusHeartbeatMs).
    // `now_ms` is monotonic, `wall_ms` the time the write carries.
    std::string render(const Figures &f, const std::string &url, int64_t next_attempt_wall_ms, int64_t now_ms,
                       int64_t wall_ms, bool force);
    // The document render gave could not be written: the next render within a second makes it again.
    void unwritten() { last_body_.clear(); }
    // Whether render would skip making the document at all (within a second of the last write).
    bool quiet(int64_t now_ms, bool force) const {
        return !force && last_write_ >= 0 && now_ms - last_write_ < 1000;
    }

  private:
    DeliveryState state_ = DeliveryState::kStarting;
    std::string detail_;
    int64_t last_attempt_wall_ = 0;
    std::string last_attempt_result_;
    int64_t last_success_wall_ = 0;
    std::string last_error_;
    int64_t last_error_wall_ = 0;
    int64_t failing_since_wall_ = 0;  // the first failed attempt since the last success, 0 while none
    std::vector<std::string> urls_;
    uint64_t base_accepted_ = 0;  // of earlier runs
    uint64_t delivered_ = 0, delivered_batches_ = 0, rejected_ = 0, rejected_batches_ = 0;
    uint64_t base_dropped_ = 0, base_dropped_segments_ = 0, base_refused_ = 0,  // of earlier runs
        base_hold_dropped_ = 0;
    std::string last_body_;    // as last written, without its time
    int64_t last_write_ = -1;  // monotonic
};

}  // namespace upload

#endif
