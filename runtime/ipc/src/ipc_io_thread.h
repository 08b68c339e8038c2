/* The endpoint's I/O thread: one thread accepts every connection, checks its peer, and reads its request
 * to the end within the connection's time limit, all connections at once, so that a connection that is
 * slow or silent holds up no one else. Only whole requests leave it, for the endpoint to hand to a handler
 * thread; everything that cannot be served is answered from here. One loop per OS (ipc_io_thread_posix.cpp:
 * poll; ipc_io_thread_windows.cpp: overlapped I/O with completion routines); the request's assembly and
 * the answers to what went wrong are shared (ipc_io_thread.cpp). */
#ifndef WYR_IPC_IO_THREAD_H
#define WYR_IPC_IO_THREAD_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc_transport.h"
#include "ipc_wire.h"

namespace wyr_ipc {

// Connections that may be delivering their requests at once. A further one makes room: the connection
// that has been at it longest is answered WYR_IPC_ST_BUSY, so that a tool stuck with open connections cannot
// keep everyone else out.
constexpr size_t kMaxPendingConnections = 256;
// How long an error answer may take to leave before its connection is closed without it.
constexpr int kRejectWriteTimeoutMs = 1000;
// Connections accepted in one round of the loop before the others get their turn.
constexpr int kAcceptBurst = 64;
// The pause before the listener is tried again after it failed (out of descriptors, no pipe instance).
constexpr int kListenerRetryMs = 100;
// How long a whole request may wait for a handler place that is about to free. It is asked again each
// time the sink's slot_freed() is raised, and answered busy when the time is up.
constexpr int kSlotWaitMs = 500;

// What the I/O thread leaves to the endpoint. Called on the I/O thread; must not block.
class RequestSink {
  public:
    virtual ~RequestSink() = default;
    // The time limit of a connection accepted now, in ms.
    virtual int read_timeout_ms() = 0;
    // A whole request whose header passed check_request; msg holds msg_len bytes and a zero when the
    // request has a message, else nothing. Either takes the connection (moves it out of *conn) to serve it,
    // or leaves it and puts the answer frame to send in *answer, or, only when may_wait, leaves both to be
    // asked again once slot_freed() is raised (a handler place is about to free).
    virtual void on_request(std::unique_ptr<Connection> *conn, const RequestHeader &h, std::vector<char> *msg,
                            bool may_wait, std::string *answer) = 0;
    // Raised by the sink, from any thread, when a handler place frees after on_request has left a request
    // waiting: the loop watches it while a request waits, and clears it before it asks again.
    virtual WakeSignal &slot_freed() = 0;
};

// Serves the listener until stop is raised. Then every request still being read is answered
// WYR_IPC_ST_STOPPING, and the call returns once the answers have left or their write limit has passed.
void run_io_thread(Listener &listener, const StopSignal &stop, RequestSink &sink);

// One request as its bytes arrive: the header, then the message it announces.
class Intake {
  public:
    enum class State { reading, complete, bad };

    // Where the next bytes go, and how many the request still needs (more than 0 while reading).
    char *next() { return in_message_ ? msg_.data() + got_ : reinterpret_cast<char *>(raw_) + got_; }
    size_t missing() const { return (in_message_ ? header_.msg_len : sizeof raw_) - got_; }

    // n bytes (at most missing()) have arrived at next().
    State arrived(size_t n);

    State state() const { return state_; }
    const RequestHeader &header() const { return header_; }
    std::vector<char> *message() { return &msg_; }
    // Why a bad request is refused: the answer frame to send.
    const std::string &refusal() const { return refusal_; }

  private:
    unsigned char raw_[WYR_IPC_REQUEST_HEADER_SIZE] = {};
    RequestHeader header_;
    bool in_message_ = false;
    size_t got_ = 0;
    std::vector<char> msg_;
    State state_ = State::reading;
    std::string refusal_;
};

// The answer frame to a connection whose request is not served, with status and reason; logged.
std::string rejection(int status, const std::string &why);
// The answer to a request that did not arrive whole: io is how reading it ended.
std::string rejection_for(Io io, int timeout_ms);
// The answer to the longest-waiting reader when kMaxPendingConnections are reading.
std::string busy_rejection();

// What both loops keep of a connection they own: reading its request, or sending the answer that ends it.
struct PendingBase {
    std::unique_ptr<Connection> conn;
    uint64_t order = 0;  // acceptance order: the lowest has waited longest
    int timeout_ms = 0;  // the time limit it was given, for the answer's text
    int64_t deadline = 0;
    bool answering = false;
    bool waiting = false;  // whole, and waiting for a handler place that is about to free
    int64_t waiting_since = 0;
    Intake intake;
    std::string out;  // the answer being sent
    size_t sent = 0;
    bool done = false;  // to be closed and dropped

    // Turns the connection to sending frame, the answer that ends it, within kRejectWriteTimeoutMs.
    void begin_answer(std::string frame, int64_t now) {
        answering = true;
        waiting = false;
        out = std::move(frame);
        sent = 0;
        deadline = now + kRejectWriteTimeoutMs;
    }
};

// Offers p's whole request to the sink, which serves it, answers it, or has it wait a moment (until
// kSlotWaitMs after its first offer). A served connection leaves p done; true when *frame holds the answer
// to send.
bool offer_request(RequestSink &sink, PendingBase &p, int64_t now, std::string *frame);

// When a request that waits for a handler place is due to be asked for the last time; INT64_MAX when none
// waits. Each loop wakes for it, besides the sink's slot_freed().
template <typename P>
int64_t slot_wait_end(const std::vector<std::unique_ptr<P>> &conns) {
    int64_t end = INT64_MAX;
    for (const auto &p : conns) {
        if (p->waiting && !p->done && p->waiting_since + kSlotWaitMs < end)
            end = p->waiting_since + kSlotWaitMs;
    }
    return end;
}

// Accepts what the listener has, at most kAcceptBurst connections, handing each to admit; when the listener
// fails, *retry_at is when it is tried again. That try is the loop's own, when the time has come, not a
// wait on the listener's handle: a listener that failed may have nothing left that would raise it.
template <typename Admit>
void accept_burst(Listener &listener, int64_t now, int64_t *retry_at, Admit &&admit) {
    for (int i = 0; i < kAcceptBurst; ++i) {
        std::unique_ptr<Connection> conn;
        const Listener::Accept a = listener.try_accept(&conn);
        if (a == Listener::Accept::none) return;
        if (a == Listener::Accept::failed) {
            *retry_at = now + kListenerRetryMs;
            return;
        }
        admit(std::move(conn));
    }
}

// The reader that has waited longest when kMaxPendingConnections connections are reading (is_reader says
// which are), to be answered busy so a new one gets in; null below the limit.
template <typename P, typename IsReader>
P *busy_victim(const std::vector<std::unique_ptr<P>> &conns, IsReader &&is_reader) {
    size_t readers = 0;
    P *oldest = nullptr;
    for (const auto &p : conns) {
        if (!is_reader(*p)) continue;
        ++readers;
        if (oldest == nullptr || p->order < oldest->order) oldest = p.get();
    }
    return readers < kMaxPendingConnections ? nullptr : oldest;
}

// What both loops do alike with the connections they own: admitting a connection, making room for it, ending
// those past their time limit, and dropping the records that are done. Os is the loop of one OS, which
// derives from this and gives, about one of its connections p:
//   void answer(P &p, std::string frame, int64_t now)     sends frame, which ends the connection
//   void start_reading(P &p, int64_t now)                 starts reading the request of a connection admitted
//   void dispatch(P &p, int64_t now)                      offers p's whole request to the sink
//   (offer_request) void interrupt(P &p, std::string frame, int64_t now)  ends what p is doing and then sends
//   frame, or
//                                                         nothing when it is empty
//   static bool reading(const P &p)     still delivering its request, and so a candidate for making room
//   static bool limited(const P &p)     doing what its deadline bounds
//   static bool droppable(const P &p)   its record may go
template <typename Os, typename P>
class IoLoopBase {
  protected:
    IoLoopBase(Listener &listener, const StopSignal &stop, RequestSink &sink)
        : listener_(listener), stop_(stop), sink_(sink) {}

    // What each round does first: a listener that failed is tried again once its pause is over (the loop's
    // own try: its handle may have nothing left that would raise it), connections past their limit are
    // ended, requests waiting for a handler place are offered again (not while stopping), and the records
    // that are done go.
    void begin_round(bool stopping, int64_t now) {
        if (!stopping && listener_retry_at_ != 0 && now >= listener_retry_at_) {
            listener_retry_at_ = 0;
            accept_burst(now);
        }
        expire(now);
        for (auto &p : conns_) {
            if (p->waiting && !p->done && !stopping) os().dispatch(*p, now);
        }
        drop_done();
    }

    void accept_burst(int64_t now) {
        wyr_ipc::accept_burst(listener_, now, &listener_retry_at_,
                              [this](std::unique_ptr<Connection> conn) { admit(std::move(conn)); });
    }

    void admit(std::unique_ptr<Connection> conn) {
        // Its own time: the limit runs from its acceptance, however long the burst before it took.
        const int64_t now = monotonic_ms();
        auto p = std::make_unique<P>();
        p->conn = std::move(conn);
        p->order = next_order_++;
        std::string refusal;
        if (!p->conn->peer_allowed(&refusal)) {
            os().answer(*p, rejection(WYR_IPC_ST_REFUSED, refusal), now);
        } else {
            make_room(now);
            p->timeout_ms = sink_.read_timeout_ms();
            p->deadline = now + p->timeout_ms;
            os().start_reading(*p, now);
        }
        if (!p->done) conns_.push_back(std::move(p));
    }

    // Answers the longest-waiting reader busy when the readers are at their limit.
    void make_room(int64_t now) {
        P *oldest = busy_victim(conns_, [](const P &p) { return Os::reading(p); });
        if (oldest != nullptr) os().interrupt(*oldest, busy_rejection(), now);
    }

    void expire(int64_t now) {
        for (auto &p : conns_) {
            if (!Os::limited(*p) || p->deadline > now) continue;
            // An answer that does not leave in time is dropped with its connection.
            os().interrupt(*p, p->answering ? std::string() : rejection_for(Io::timeout, p->timeout_ms), now);
        }
    }

    void drop_done() {
        conns_.erase(
            std::remove_if(conns_.begin(), conns_.end(), [](const auto &p) { return Os::droppable(*p); }),
            conns_.end());
    }

    Listener &listener_;
    const StopSignal &stop_;
    RequestSink &sink_;
    std::vector<std::unique_ptr<P>> conns_;
    uint64_t next_order_ = 0;
    int64_t listener_retry_at_ = 0;  // when a listener that failed is tried again; 0 while it listens

  private:
    Os &os() { return static_cast<Os &>(*this); }
};

}  // namespace wyr_ipc

#endif
