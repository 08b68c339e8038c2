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
    p.begin_answer(std::move(frame), now);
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

class Loop : public IoLoopBase<Loop, Pending> {
  public:
    Loop(Listener &listener, const StopSignal &stop, RequestSink &sink) : IoLoopBase(listener, stop, sink) {}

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

    // The hooks of IoLoopBase.
    void answer(Pending &p, std::string frame, int64_t now) { wyr_ipc::answer(p, std::move(frame), now); }
    // Whatever came with the connection is read at once.
    void start_reading(Pending &p, int64_t now) { pull_request(p, sink_, now); }
    void dispatch(Pending &p, int64_t now) { wyr_ipc::dispatch(p, sink_, now); }
    // Nothing is in flight: a reader is answered at once, an answer is given up.
    void interrupt(Pending &p, std::string frame, int64_t now) {
        if (frame.empty()) {
            p.done = true;
        } else {
            answer(p, std::move(frame), now);
        }
    }
    static bool reading(const Pending &p) { return !p.answering && !p.waiting && !p.done; }
    static bool limited(const Pending &p) { return !p.done && !p.waiting; }
    static bool droppable(const Pending &p) { return p.done; }

  private:
    // One wait and what came of it; false once stop is raised (while serving) or nothing is left to wait
    // for (while stopping).
    bool round(bool stopping) {
        int64_t now = monotonic_ms();
        begin_round(stopping, now);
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

    std::vector<pollfd> fds_;
    bool poll_reported_ = false;
};

}  // namespace

void run_io_thread(Listener &listener, const StopSignal &stop, RequestSink &sink) {
    Loop(listener, stop, sink).run();
}

}  // namespace wyr_ipc
