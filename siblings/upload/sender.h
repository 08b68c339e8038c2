// The delivery: a small state machine over the outbox's durable position (its states in
// delivery_status.h). Each step reads the settings when due, takes the batch after the position (sized by
// batch_sizer.h), POSTs it, and moves the position only on a 2xx; failures
// back off (exponential, full jitter, 1 s to 5 min, Retry-After honoured with jitter added), and so do a
// refused token or certificate (401, 403, 407) and a position that cannot be stored. A batch refused for
// its content (400, 413, 422, a store's parse error) is sent in halves until the refused lines are alone;
// those, and stored lines that are not JSON objects, go to rejected/. Two timeouts in a row halve the
// batch. The step never sleeps: it answers how long to wait, so that tests drive time through their own
// clock.
#ifndef NOX_UPLOAD_SENDER_H
#define NOX_UPLOAD_SENDER_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch_sizer.h"
#include "delivery_status.h"
#include "outbox.h"
#include "settings.h"
#include "transport.h"

namespace upload {

constexpr int64_t kSettingsPollMs = 2000;
constexpr int64_t kBackoffMinMs = 1000;
constexpr int64_t kBackoffMaxMs = 300000;
constexpr int64_t kRetryAfterMaxMs = 3600000;
constexpr int64_t kStatusHeartbeatMs = 10000;
constexpr int64_t kPositionStoreMs = 200;
constexpr int64_t kAuthLogMs = 60000;       // a refused token or certificate is logged at most once a minute
constexpr int64_t kUrlSwitchLogMs = 60000;  // a move to the next url is logged as a warning once a minute
// Failures in a row (no connection, or a 5xx answer) after which the next url of upload.conf is used.
constexpr int kUrlFailuresToSwitch = 2;
// How much of a server's answer the status and the log show.
constexpr size_t kShownAnswerBytes = 200;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual int64_t monotonic_ms() = 0;
    virtual int64_t wall_ms() = 0;  // UTC epoch ms
    virtual uint64_t random() = 0;  // for the jitter
};

// The process's clocks and a seeded generator.
std::unique_ptr<Clock> system_clock();

using TransportFactory = std::function<std::unique_ptr<Transport>(const Settings &, std::string *error)>;

struct SenderDeps {
    Outbox *outbox = nullptr;
    Clock *clock = nullptr;
    TransportFactory transport;
    ReadFileFn read_file;
    std::function<std::string()> root;  // the agent root, empty when unknown
};

class Sender {
  public:
    explicit Sender(SenderDeps deps);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // One step; answers the milliseconds to wait before the next (0: go on at once). An append may end
    // the wait early.
    int64_t step();
    // The thread stops: the status says so.
    void stopped();

    // What tests look at.
    DeliveryState state() const { return status_.state(); }
    int attempts() const { return attempts_; }
    int64_t next_attempt_ms() const { return next_attempt_; }
    bool settings_ok() const { return settings_ok_; }
    const Settings &settings() const { return settings_; }

    // The wait before the next attempt after `attempt` failed ones in a row (1 for the first), for a
    // random draw `r`; and a Retry-After value read at wall time `now_wall_ms` (-1: none usable).
    static int64_t backoff_ms(int attempt, uint64_t r);
    static int64_t retry_after_ms(const std::string &value, int64_t now_wall_ms);
    // Whether an answer refuses the batch for what its lines hold (so that halves may go through): 400,
    // 413, 422, or a store's parse or type error (ClickHouse's exception code, from its header or the
    // body's "Code: N"), which it answers with 500.
    static bool content_refused(const PostResult &res);
    // What may be shown of an answer's body head: every text of `secrets` (and a secret's start cut off
    // at the end of a head of kBodyHeadBytes) as "***", control characters and line breaks as blanks,
    // bytes that are not UTF-8 as '?', blanks at either end trimmed, at most `max` bytes cut on a
    // character boundary.
    static std::string shown_answer(const std::string &body, const std::vector<std::string> &secrets,
                                    size_t max = kShownAnswerBytes);
    // The index in settings().urls of the url in use.
    size_t url_index() const { return url_index_; }
    // The lines per batch while slow-link halving is in force (0: none).
    uint64_t slow_cap() const { return sizer_.slow_cap(); }

  private:
    // What comes before a batch: the root and the outbox, the poll of the folder and the settings. True
    // when delivery may go on; else *wait is the step's answer.
    bool ready(int64_t now, int64_t *wait);
    // The batch in hand, or the next one: false when there is none to send now (*wait answers).
    bool take_batch(int64_t now, int64_t to_poll, int64_t *wait);
    // What the server's answer (or the failure of the POST) leads to; answers the wait.
    int64_t answered(const PostResult &res, int64_t took);
    void poll_settings();
    void set_state(DeliveryState state, const std::string &detail);
    void write_status(bool force);
    void load_counters();
    void failed(const std::string &what, const std::string &retry_after, uint64_t lines,
                DeliveryState state = DeliveryState::kRetrying);
    void put_aside(const std::string &what, long status, const std::string &answer);
    // The answer to one more refusal for content: true when the receiver refuses everything (the batch
    // waits, what was put aside since its last success goes back to the queue).
    bool refuses_everything(long status, const std::string &answer, const std::string &retry_after);
    void blame_receiver(const std::string &what, const std::string &retry_after);
    std::string settings_stamp(const std::string &path) const;
    // The secrets of the settings that an answer must never show.
    std::vector<std::string> secrets() const;
    // One more failure of the url in use that counts towards moving on (no connection, a 5xx): true when
    // the next url is in use now, to be tried at once.
    bool url_failed(const std::string &what);

    SenderDeps d_;
    std::string root_;
    bool settings_ok_ = false;
    bool settings_seen_ = false;
    std::string settings_key_;  // what was last applied or refused: text, token and errors
    Settings settings_;
    std::unique_ptr<Transport> transport_;
    std::string transport_error_;
    int64_t next_poll_ = 0;
    int64_t next_attempt_ = 0;
    int attempts_ = 0;  // failed attempts in a row
    std::string last_failure_;
    bool have_batch_ = false;
    Batch batch_;
    std::string outbox_error_;
    bool position_unstored_ = false;  // a store failed: nothing is sent before it is stored
    BatchSizer sizer_;
    int64_t last_auth_log_ = -1;
    DeliveryStatus status_;
    std::string status_write_error_;  // why the status file was last not written ("" once it is again)
    bool counters_loaded_ = false;
    int64_t last_position_store_ = -1;
    // Refusals for content since the receiver last took a batch, and the rejected/ files made meanwhile.
    uint64_t refused_in_row_ = 0;
    std::vector<std::string> aside_in_row_;
    uint64_t aside_lines_in_row_ = 0;
    std::string refusal_;  // the receiver's last refusal, "HTTP 400: ..."
    // The url in use, of settings_.urls, and its failures in a row that count towards moving on.
    size_t url_index_ = 0;
    int url_failures_ = 0;
    int64_t last_switch_log_ = -1;
};

}  // namespace upload

#endif
