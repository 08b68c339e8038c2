/* The endpoint's I/O thread on Windows: every pipe connection that is still delivering its request, or
 * taking an error answer, has one overlapped read or write in flight, issued with a completion routine;
 * the thread waits alertably on the stop event, the listener's event and (while a request waits for a
 * handler place) the endpoint's event that a place freed, with the nearest time limit as its timeout, and
 * the routines run on it between waits. A connection past its limit has its operation
 * cancelled, and its record stays until the cancelled operation has ended: the kernel writes the
 * OVERLAPPED and the buffer until then. */
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "ipc_io_thread.h"
#include "wyrbase.h"

namespace wyr_ipc {
namespace {

constexpr DWORD kMaxChunk = 1u << 30;  // bytes per read or write call
// After the answers' own limits at stop: how long cancelled operations may take to end.
constexpr int kCancelWaitMs = 5000;

struct Pending;

// The OVERLAPPED of a connection's one operation in flight, and the way back from it to the connection.
struct IoSlot {
    OVERLAPPED ov;
    Pending *owner;
};

// One connection the loop owns, with its one operation in flight; `done` (to be closed and dropped) waits
// until nothing is in flight.
struct Pending : PendingBase {
    IoSlot slot = {};
    bool in_flight = false;  // an operation is outstanding: the record must stay
    bool completed = false;  // its completion routine ran; the result waits to be handled
    DWORD err = 0;
    DWORD bytes = 0;
    bool cancelled = false;  // the loop cancelled the operation; `after_cancel` is then the answer to send
    std::string after_cancel;
};

HANDLE handle_of(const Pending &p) {
    return reinterpret_cast<HANDLE>(p.conn->handle());
}

void CALLBACK on_complete(DWORD err, DWORD bytes, LPOVERLAPPED ov) {
    Pending *p = reinterpret_cast<IoSlot *>(ov)->owner;
    p->in_flight = false;
    p->completed = true;
    p->err = err;
    p->bytes = bytes;
}

Io io_error(DWORD err) {
    switch (err) {
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_NO_DATA:
            return Io::closed;
        default:
            return Io::failed;
    }
}

void arm(Pending &p) {
    std::memset(&p.slot.ov, 0, sizeof p.slot.ov);
    p.slot.owner = &p;
    p.completed = false;
    p.err = 0;
    p.bytes = 0;
}

void start_write(Pending &p) {
    arm(p);
    const DWORD n = static_cast<DWORD>(std::min<size_t>(p.out.size() - p.sent, kMaxChunk));
    if (WriteFileEx(handle_of(p), p.out.data() + p.sent, n, &p.slot.ov, on_complete)) {
        p.in_flight = true;
    } else {
        p.done = true;  // the peer is gone: nothing more to do for it
    }
}

void answer(Pending &p, std::string frame, int64_t now) {
    p.cancelled = false;
    p.begin_answer(std::move(frame), now);
    start_write(p);
}

void start_read(Pending &p, int64_t now) {
    arm(p);
    const DWORD n = static_cast<DWORD>(std::min<size_t>(p.intake.missing(), kMaxChunk));
    if (ReadFileEx(handle_of(p), p.intake.next(), n, &p.slot.ov, on_complete)) {
        p.in_flight = true;
    } else {
        answer(p, rejection_for(io_error(GetLastError()), p.timeout_ms), now);
    }
}

// A whole request goes to the sink, which serves it, answers it, or has it wait a moment.
void dispatch(Pending &p, RequestSink &sink, int64_t now) {
    std::string frame;
    if (offer_request(sink, p, now, &frame)) answer(p, std::move(frame), now);
}

// Cancels the operation in flight; once it has ended, `frame` is sent (nothing when empty).
void cancel(Pending &p, std::string frame) {
    if (!p.in_flight || p.cancelled) return;
    p.cancelled = true;
    p.after_cancel = std::move(frame);
    CancelIoEx(handle_of(p), &p.slot.ov);
}

class Loop : public IoLoopBase<Loop, Pending> {
  public:
    Loop(Listener &listener, const StopSignal &stop, RequestSink &sink) : IoLoopBase(listener, stop, sink) {}

    void run() {
        accept_burst(monotonic_ms());  // arms the listener
        while (round(false)) {
        }
        // Stopping: what is still being read is answered, and the answers get their time to leave.
        const int64_t now = monotonic_ms();
        for (auto &p : conns_) {
            if (p->done) continue;
            if (p->waiting) {
                answer(*p, rejection_for(Io::stopped, p->timeout_ms), now);
            } else if (!p->answering) {
                cancel(*p, rejection_for(Io::stopped, p->timeout_ms));
            }
        }
        while (!conns_.empty() && round(true)) {
        }
    }

    // Waits for operations that will not end on their own, so that no record is freed under the kernel.
    ~Loop() {
        const int64_t until = monotonic_ms() + kCancelWaitMs;
        for (;;) {
            bool flying = false;
            for (auto &p : conns_) {
                if (!p->in_flight) continue;
                flying = true;
                if (!p->cancelled) cancel(*p, std::string());
            }
            if (!flying) return;
            const int64_t left = until - monotonic_ms();
            if (left <= 0) break;
            SleepEx(static_cast<DWORD>(left), TRUE);
        }
        // Operations that never ended: their records are left to the kernel rather than freed under it.
        for (auto &p : conns_) {
            if (p->in_flight) (void)p.release();
        }
        WYR_LOG(LOG_ERR, "ipc endpoint: pipe operations did not end after their cancellation");
    }

    // The hooks of IoLoopBase.
    void answer(Pending &p, std::string frame, int64_t now) { wyr_ipc::answer(p, std::move(frame), now); }
    void start_reading(Pending &p, int64_t now) { start_read(p, now); }
    void dispatch(Pending &p, int64_t now) { wyr_ipc::dispatch(p, sink_, now); }
    // The operation in flight is cancelled; the frame goes once it has ended.
    void interrupt(Pending &p, std::string frame, int64_t) { cancel(p, std::move(frame)); }
    static bool reading(const Pending &p) { return !p.answering && !p.waiting && !p.done && !p.cancelled; }
    static bool limited(const Pending &p) { return p.in_flight && !p.cancelled; }
    // The kernel writes the record until its operation has ended.
    static bool droppable(const Pending &p) { return p.done && !p.in_flight; }

  private:
    // One wait and what came of it; false once stop is raised (while serving) or nothing is left to wait
    // for (while stopping).
    bool round(bool stopping) {
        int64_t now = monotonic_ms();
        handle_completions(now);
        begin_round(stopping, now);
        if (stopping && conns_.empty()) return false;
        // Requests waiting for a handler place are asked again when one frees, and answered busy at the end
        // of their wait.
        const int64_t slot_end = stopping ? INT64_MAX : slot_wait_end(conns_);
        const bool waiting = slot_end != INT64_MAX;

        HANDLE waits[3];
        DWORD count = 0;
        const bool listening = !stopping && listener_retry_at_ == 0;
        if (!stopping) waits[count++] = reinterpret_cast<HANDLE>(stop_.wait_handle());
        const DWORD listener_at = count;
        if (listening) waits[count++] = reinterpret_cast<HANDLE>(listener_.wait_handle());
        // Auto-reset: the wait that it ends clears it, before the next round asks the waiting requests again.
        if (waiting) waits[count++] = reinterpret_cast<HANDLE>(sink_.slot_freed().wait_handle());
        int64_t wake = slot_end;
        if (!stopping && !listening) wake = std::min(wake, listener_retry_at_);
        bool unhandled = false;
        for (auto &p : conns_) {
            if (p->in_flight && !p->cancelled) wake = std::min(wake, p->deadline);
            // A completion routine that ran in some other alertable wait of this thread since the round
            // began: its result is handled now, not after a sleep that nothing would end.
            unhandled = unhandled || (p->completed && !p->in_flight);
        }
        if (unhandled) wake = now;
        DWORD timeout = INFINITE;
        if (wake != INT64_MAX) {
            timeout =
                static_cast<DWORD>(std::clamp<int64_t>(wake - now, 0, static_cast<int64_t>(INFINITE) - 1));
        }
        const DWORD r =
            count > 0 ? WaitForMultipleObjectsEx(count, waits, FALSE, timeout, TRUE) : SleepEx(timeout, TRUE);
        now = monotonic_ms();
        if (r == WAIT_IO_COMPLETION) {
            handle_completions(now);
            return true;
        }
        if (count > 0 && r == WAIT_OBJECT_0 && !stopping) return false;
        if (listening && r == WAIT_OBJECT_0 + listener_at) accept_burst(now);
        // A freed handler place needs nothing here: the next round asks the waiting requests again.
        if (r == WAIT_FAILED) {
            WYR_LOG(LOG_ERR, "ipc endpoint: waiting failed (error %u)",
                    static_cast<unsigned>(GetLastError()));
            SleepEx(kListenerRetryMs, TRUE);
        }
        return true;
    }

    void handle_completions(int64_t now) {
        // By index: a whole request may add nothing, but answering never adds records either.
        for (size_t i = 0; i < conns_.size(); ++i) {
            Pending &p = *conns_[i];
            if (!p.completed || p.in_flight) continue;
            p.completed = false;
            if (p.cancelled) {
                p.cancelled = false;
                if (p.after_cancel.empty() || p.answering) {
                    p.done = true;
                } else {
                    answer(p, std::move(p.after_cancel), now);
                }
                continue;
            }
            if (p.answering) {
                if (p.err != ERROR_SUCCESS) {
                    p.done = true;
                    continue;
                }
                p.sent += p.bytes;
                if (p.sent < p.out.size()) {
                    start_write(p);
                } else {
                    p.done = true;
                }
                continue;
            }
            if (p.err != ERROR_SUCCESS) {
                answer(p, rejection_for(io_error(p.err), p.timeout_ms), now);
                continue;
            }
            // A byte pipe completes a read of 0 bytes only for the peer's empty write: nothing to count.
            const Intake::State st = p.intake.arrived(p.bytes);
            if (st == Intake::State::reading) {
                start_read(p, now);
            } else if (st == Intake::State::bad) {
                answer(p, p.intake.refusal(), now);
            } else {
                dispatch(p, now);
            }
        }
    }
};

}  // namespace

void run_io_thread(Listener &listener, const StopSignal &stop, RequestSink &sink) {
    Loop(listener, stop, sink).run();
}

}  // namespace wyr_ipc
