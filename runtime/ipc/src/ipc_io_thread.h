/* The endpoint's I/O thread: one thread accepts every connection, checks its peer, and reads its request
 * to the end within the connection's time limit, all connections at once, so that a connection that is
 * slow or silent holds up no one else. Only whole requests leave it, for the endpoint to hand to a handler
 * thread; everything that cannot be served is answered from here. One loop per OS (ipc_io_thread_posix.cpp:
 * poll; ipc_io_thread_windows.cpp: overlapped I/O with completion routines); the request's assembly and
 * the answers to what went wrong are shared (ipc_io_thread.cpp). */
#ifndef WYR_IPC_IO_THREAD_H
#define WYR_IPC_IO_THREAD_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

}  // namespace wyr_ipc

#endif
