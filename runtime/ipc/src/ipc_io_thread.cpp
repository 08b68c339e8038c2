/* The OS-independent half of the endpoint's I/O thread: a request assembled from the bytes as they come,
 * its hand-over to the sink, and the error answers for connections whose request is not served. */
#include "ipc_io_thread.h"

#include "wyrbase.h"

namespace wyr_ipc {

Intake::State Intake::arrived(size_t n) {
    if (state_ != State::reading) return state_;
    got_ += n;
    if (missing() > 0) return state_;
    if (!in_message_) {
        header_ = decode_request(raw_);
        std::string why;
        if (check_request(header_, &why) != WYR_IPC_ST_ANSWERED) {
            refusal_ = rejection(WYR_IPC_ST_BAD_REQUEST, why);
            return state_ = State::bad;
        }
        // One byte more than the message, zero, for handlers that take the message as text.
        if ((header_.flags & WYR_IPC_FLAG_MESSAGE) != 0) msg_.assign(header_.msg_len + 1u, '\0');
        in_message_ = true;
        got_ = 0;
        if (missing() > 0) return state_;
    }
    return state_ = State::complete;
}

std::string rejection(int status, const std::string &why) {
    WYR_LOG(LOG_ERR, "ipc request rejected: %s", why.c_str());
    return answer_frame(status, 0, 0, std::string(), why.data(), static_cast<uint32_t>(why.size()));
}

std::string rejection_for(Io io, int timeout_ms) {
    switch (io) {
        case Io::timeout:
            return rejection(WYR_IPC_ST_TIMEOUT,
                             "request not received within " + std::to_string(timeout_ms) + " ms");
        case Io::stopped:
            return rejection(WYR_IPC_ST_STOPPING, "endpoint is stopping");
        case Io::closed:
            return rejection(WYR_IPC_ST_TRUNCATED, "truncated request");
        default:
            return rejection(WYR_IPC_ST_TRUNCATED, "request cannot be read");
    }
}

std::string busy_rejection() {
    return rejection(WYR_IPC_ST_BUSY, "busy: " + std::to_string(kMaxPendingConnections) +
                                          " connections are delivering requests");
}

bool offer_request(RequestSink &sink, PendingBase &p, int64_t now, std::string *frame) {
    if (!p.waiting) {
        p.waiting = true;
        p.waiting_since = now;
    }
    sink.on_request(&p.conn, p.intake.header(), p.intake.message(), now - p.waiting_since < kSlotWaitMs,
                    frame);
    if (!p.conn) {
        p.waiting = false;
        p.done = true;  // the endpoint serves it now
        return false;
    }
    return !frame->empty();
}

}  // namespace wyr_ipc
