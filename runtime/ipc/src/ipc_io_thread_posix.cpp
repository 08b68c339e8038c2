/* The endpoint's I/O thread on POSIX: one poll() over the stop signal, the listening socket, the endpoint's
 * signal that a handler place freed (while a request waits for one) and every connection that is still
 * delivering its request or taking an error answer. Every descriptor is
 * non-blocking, so no peer can hold the loop; each connection's time limit is the poll's timeout. */
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "ipc_io_thread.h"
#include "wyrbase.h"

namespace wyr_ipc {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// One connection the loop owns; the poll needs nothing beyond what both loops keep.
struct Pending : PendingBase {};

int fd_of(const Pending &p) {
    return static_cast<int>(p.conn->handle());
}

// Sends what the socket takes now; done once all of it left or the peer is gone.
void push_answer(Pending &p) {
    while (p.sent < p.out.size()) {
        const ssize_t r = send(fd_of(p), p.out.data() + p.sent, p.out.size() - p.sent, kSendFlags);
        if (r > 0) {
            p.sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;  // the peer is gone: nothing more to do for it
    }
    p.done = true;
}

void answer(Pending &p, std::string frame, int64_t now) {
    p.answering = true;
    p.waiting = false;
    p.out = std::move(frame);
    p.sent = 0;
    p.deadline = now + kRejectWriteTimeoutMs;
    push_answer(p);
}

// A whole request goes to the sink, which serves it, answers it, or has it wait a moment.
void dispatch(Pending &p, RequestSink &sink, int64_t now) {
    std::string frame;
    if (offer_request(sink, p, now, &frame)) answer(p, std::move(frame), now);
}

// Reads what has arrived; a whole request goes to the sink.
void pull_request(Pending &p, RequestSink &sink, int64_t now) {
    for (;;) {
        const ssize_t r = recv(fd_of(p), p.intake.next(), p.intake.missing(), 0);
        if (r > 0) {
            const Intake::State st = p.intake.arrived(static_cast<size_t>(r));
            if (st == Intake::State::reading) continue;
            if (st == Intake::State::bad) return answer(p, p.intake.refusal(), now);
            return dispatch(p, sink, now);
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        const Io io = (r == 0 || errno == ECONNRESET) ? Io::closed : Io::failed;
        return answer(p, rejection_for(io, p.timeout_ms), now);
    }
}

class Loop {
  public:
    Loop(Listener &listener, const StopSignal &stop, RequestSink &sink)
        : listener_(listener), stop_(stop), sink_(sink) {}

    void run() {
        while (round(false)) {
        }
        // Stopping: what is still being read is answered, and the answers get their time to leave.
        drop_done();
        const int64_t now = monotonic_ms();
        for (auto &p : conns_) {
            if (!p->answering) answer(*p, rejection_for(Io::stopped, p->timeout_ms), now);
        }
        drop_done();
        while (!conns_.empty() && round(true)) {
        }
    }

  private:
    // One wait and what came of it; false once stop is raised (while serving) or nothing is left to wait
    // for (while stopping).
    bool round(bool stopping) {
        int64_t now = monotonic_ms();
        // A listener that failed is tried again by the loop itself once its pause is over.
        if (!stopping && listener_retry_at_ != 0 && now >= listener_retry_at_) {
            listener_retry_at_ = 0;
            accept_burst(now);
        }
        expire(now);
        for (auto &p : conns_) {
            if (p->waiting && !p->done && !stopping) dispatch(*p, sink_, now);
        }
        drop_done();
        if (stopping && conns_.empty()) return false;
        // Requests waiting for a handler place are asked again when one frees, and answered busy at the end
        // of their wait.
        const int64_t slot_end = stopping ? INT64_MAX : slot_wait_end(conns_);
        const bool waiting = slot_end != INT64_MAX;

        fds_.clear();
        const bool listening = !stopping && listener_retry_at_ == 0;
        if (!stopping) fds_.push_back({static_cast<int>(stop_.wait_handle()), POLLIN, 0});
        const size_t listener_at = fds_.size();
        if (listening) fds_.push_back({static_cast<int>(listener_.wait_handle()), POLLIN, 0});
        const size_t slot_at = fds_.size();
        if (waiting) fds_.push_back({static_cast<int>(sink_.slot_freed().wait_handle()), POLLIN, 0});
        const size_t first_conn = fds_.size();
        int64_t wake = slot_end;
        if (!stopping && !listening) wake = std::min(wake, listener_retry_at_);
        for (auto &p : conns_) {
            // A waiting request is whole: whatever else it sends is not read, and poll skips it.
            fds_.push_back(
                {p->waiting ? -1 : fd_of(*p), static_cast<short>(p->answering ? POLLOUT : POLLIN), 0});
            if (!p->waiting) wake = std::min(wake, p->deadline);
        }
        int timeout = -1;
        if (wake != INT64_MAX) timeout = static_cast<int>(std::clamp<int64_t>(wake - now, 0, INT_MAX));
        const int n = poll(fds_.data(), fds_.size(), timeout);
        if (n < 0 && errno != EINTR) {
            if (!poll_reported_) WYR_LOG(LOG_ERR, "ipc endpoint: poll failed: %s", std::strerror(errno));
            poll_reported_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kListenerRetryMs));
            return true;
        }
        poll_reported_ = false;
        if (n <= 0) return true;
        if (!stopping && (fds_[0].revents & POLLIN) != 0) return false;
        // Cleared before the next round asks the waiting requests again: a place that frees later raises it
        // anew.
        if (waiting && fds_[slot_at].revents != 0) sink_.slot_freed().clear();

        now = monotonic_ms();
        // The connections first, by index into the list as it was polled; new ones are appended after.
        const size_t polled = conns_.size();
        for (size_t i = 0; i < polled; ++i) {
            if (fds_[first_conn + i].revents == 0) continue;
            Pending &p = *conns_[i];
            if (p.answering) {
                push_answer(p);
            } else {
                pull_request(p, sink_, now);
            }
        }
        if (listening && fds_[listener_at].revents != 0) accept_burst(now);
        return true;
    }

    void accept_burst(int64_t now) {
        wyr_ipc::accept_burst(listener_, now, &listener_retry_at_,
                              [this](std::unique_ptr<Connection> conn) { admit(std::move(conn)); });
    }

    void admit(std::unique_ptr<Connection> conn) {
        // Its own time: the limit runs from its acceptance, however long the burst before it took.
        const int64_t now = monotonic_ms();
        auto p = std::make_unique<Pending>();
        p->conn = std::move(conn);
        p->order = next_order_++;
        std::string refusal;
        if (!p->conn->peer_allowed(&refusal)) {
            answer(*p, rejection(WYR_IPC_ST_REFUSED, refusal), now);
        } else {
            make_room(now);
            p->timeout_ms = sink_.read_timeout_ms();
            p->deadline = now + p->timeout_ms;
            // Whatever came with the connection is read at once.
            pull_request(*p, sink_, now);
        }
        if (!p->done) conns_.push_back(std::move(p));
    }

    // Answers the longest-waiting reader busy when the readers are at their limit.
    void make_room(int64_t now) {
        Pending *oldest =
            busy_victim(conns_, [](const Pending &p) { return !p.answering && !p.waiting && !p.done; });
        if (oldest != nullptr) answer(*oldest, busy_rejection(), now);
    }

    void expire(int64_t now) {
        for (auto &p : conns_) {
            if (p->done || p->waiting || p->deadline > now) continue;
            if (p->answering) {
                p->done = true;  // the peer does not take its answer: closed without it
            } else {
                answer(*p, rejection_for(Io::timeout, p->timeout_ms), now);
            }
        }
    }

    void drop_done() {
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto &p) { return p->done; }),
                     conns_.end());
    }

    Listener &listener_;
    const StopSignal &stop_;
    RequestSink &sink_;
    std::vector<std::unique_ptr<Pending>> conns_;
    std::vector<pollfd> fds_;
    uint64_t next_order_ = 0;
    int64_t listener_retry_at_ = 0;  // when a listener that failed is tried again; 0 while it listens
    bool poll_reported_ = false;
};

}  // namespace

void run_io_thread(Listener &listener, const StopSignal &stop, RequestSink &sink) {
    Loop(listener, stop, sink).run();
}

}  // namespace wyr_ipc
