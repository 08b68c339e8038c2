/* The crowd scenario: see crowd.h. Client side only: raw connections for the crowd, the client library for
 * the good client. */
#include "crowd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "ipc_runtime.h"
#include "ipc_test_raw.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

using Clock = std::chrono::steady_clock;

// Has to match how many handlers the endpoint runs at once. With too few held, the extra request
// finds a free slot; with too many, the wait for them all to enter cannot succeed.
constexpr int kHandlerSlots = 16;
constexpr uint32_t kSlowMessage = WYR_IPC_MAX_MESSAGE;  // what a slow request announces: never all sent

// Uses the steady clock, so a change of the system time cannot distort a figure. Fractions of a
// microsecond are dropped.
int64_t us_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A command request with a long message, the bytes a slow connection trickles.
std::string slow_request(const std::string &handler) {
    // The header announces kSlowMessage bytes to follow, which keeps the endpoint waiting for the
    // rest of the request while the crowd trickles it.
    Header h;
    h.kind = IPC_REQ_COMMAND;
    h.cmd = kCmdRecord;
    h.flags = WYR_IPC_FLAG_MESSAGE;
    h.len = kSlowMessage;
    // The name is a fixed-size field: it is cut to leave room for at least one zero byte, then
    // padded with zeros to the full size.
    h.name = handler.substr(0, WYR_IPC_NAME_SIZE - 1);
    h.name.resize(WYR_IPC_NAME_SIZE, '\0');
    return h.bytes() + std::string(kSlowMessage, 'm');
}

// Times one call; true when the handler answered it.
bool timed_call(const CrowdOptions &o, uint32_t kind, int32_t cmd, int64_t *us, int *status) {
    // Zeroed first, so that the free below has a defined record to work on even when the call
    // fails.
    wyr_ipc_answer a{};
    const Clock::time_point t = Clock::now();
    const int rc = wyr_ipc_call(o.root.c_str(), o.handler.c_str(), kind, cmd, nullptr, 0, 30000, &a);
    *us = us_since(t);
    *status = rc == 0 ? a.status : 1000 + rc;  // a call that failed shows as 1000 and its result
    wyr_ipc_answer_free(&a);
    return *status == WYR_IPC_ST_ANSWERED;
}

// Fills the slots with blocked calls, each on its own thread because each waits for its answer,
// then times one request more. If the slots do not all fill, busy_us keeps its -1, which
// crowd_failures reports.
void hold_slots_and_time_busy(const CrowdOptions &o, CrowdFigures *f) {
    std::vector<std::thread> held;
    for (int i = 0; i < kHandlerSlots; ++i) {
        held.emplace_back([&o] {
            int64_t us = 0;
            int status = 0;
            (void)timed_call(o, IPC_REQ_COMMAND, kCmdBlock, &us, &status);
        });
    }
    // Waits until the handlers have really been entered; starting the threads is not enough, as
    // the timed request could then still get a slot.
    if (probe().wait_entered(kHandlerSlots)) {
        (void)timed_call(o, IPC_REQ_STATUS, 0, &f->busy_us, &f->busy_status);
    }
    // The gate opens whether or not the slots filled, since the joins below wait for calls that
    // are held behind it. The joins also keep o alive for the threads, which refer to it.
    probe().open_gate();
    for (std::thread &t : held) t.join();
}

}  // namespace

// The start time is taken before any connection opens. A connection that fails ends its loop, and
// the smaller counts from idle_opened() and slow_opened() tell the caller.
Crowd::Crowd(const std::string &root, const std::string &handler, int slow, int idle, int slow_interval_ms)
    : request_(slow_request(handler)), started_(Clock::now()) {
    for (int i = 0; i < idle; ++i) {
        const Clock::time_point t = Clock::now();
        Member m{open_raw(root), t};
        if (!m.conn) break;
        idle_.push_back(std::move(m));
    }
    for (int i = 0; i < slow; ++i) {
        const Clock::time_point t = Clock::now();
        Member m{open_raw(root), t};
        // The first byte goes out here, which is why feed() starts at index 1.
        if (!m.conn || !m.conn->send(request_.substr(0, 1))) break;
        slow_.push_back(std::move(m));
    }
    // Starts last, when both vectors are complete: the feeder walks slow_ without a lock, so
    // nothing may be added to it from here on.
    feeder_ = std::thread([this, slow_interval_ms] { feed(slow_interval_ms); });
}

// The feeder must be joined before the members go: it uses slow_ and request_, and destroying a
// joinable std::thread ends the program.
Crowd::~Crowd() {
    stop_feeding();
}

int Crowd::answered_now() const {
    int n = 0;
    for (const std::vector<Member> *members : {&idle_, &slow_}) {
        for (const Member &m : *members) {
            // A connection that read_all has finished with is null and no longer counts.
            if (m.conn && m.conn->answer_arrived()) ++n;
        }
    }
    return n;
}

void Crowd::feed(int interval_ms) {
    // Each round sends the same byte position to every slow connection still alive. At the default
    // pace of 20 ms, at most 250 rounds fit into the default limit of 5000 ms.
    for (size_t next = 1; next < request_.size() && !stop_.load(); ++next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
        bool any = false;
        for (Member &m : slow_) {
            // One failed send retires the connection for good. The flag needs no lock because only
            // the feeder touches it.
            if (m.alive) m.alive = m.conn->send(request_.substr(next, 1));
            any = any || m.alive;
        }
        if (!any) return;
    }
}

void Crowd::stop_feeding() {
    // The feeder looks at the flag only between rounds, so the join can take about one interval. A
    // second call, such as the destructor's, finds nothing to join.
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
}

// Reads the connections one after another and closes each once it is counted. The time is taken
// when its read returns, so a member further down the list can show a longer wait than it really
// had.
void Crowd::read_all(std::vector<Member> &members, const std::string &expected, CrowdFigures *f) {
    for (Member &m : members) {
        if (!m.conn) continue;
        const RawAnswer a = m.conn->read_answer();
        const int64_t ms = ms_between(m.opened, Clock::now());
        // Status and text must both match. With limit_ms at 5000, run_crowd expects "request not
        // received within 5000 ms", so a change to the endpoint's wording moves members to
        // crowd_other.
        if (a.got && a.status == WYR_IPC_ST_TIMEOUT && a.text == expected) {
            ++f->crowd_timeout;
        } else {
            ++f->crowd_other;
        }
        // The first time replaces the -1 outright, because a minimum taken with -1 would stay -1.
        f->crowd_first_ms = f->crowd_first_ms < 0 ? ms : std::min(f->crowd_first_ms, ms);
        f->crowd_last_ms = std::max(f->crowd_last_ms, ms);
        m.conn.reset();
    }
}

void Crowd::read_answers(const std::string &expected, CrowdFigures *f) {
    // The slow ones are fed until the idle ones have had their answers: theirs come at the same time.
    read_all(idle_, expected, f);
    // Must come before slow_ is read: read_all resets the connections that the feeder would
    // otherwise still be sending on.
    stop_feeding();
    read_all(slow_, expected, f);
}

// The order of the steps matters: the good calls run while the crowd is open, early answers are
// counted straight after them, and only then come the busy check and the wait for the crowd's
// answers.
CrowdFigures run_crowd(const CrowdOptions &o) {
    CrowdFigures f;
    Crowd crowd(o.root, o.handler, o.slow, o.idle, o.slow_interval_ms);
    f.idle_opened = crowd.idle_opened();
    f.slow_opened = crowd.slow_opened();

    for (int i = 0; i < o.good_calls; ++i) {
        int64_t us = 0;
        int status = 0;
        if (!timed_call(o, IPC_REQ_STATUS, 0, &us, &status)) ++f.good_unanswered;
        // Calls that were not answered add their time too, so good_us has one entry per call.
        f.good_us.push_back(us);
    }
    f.good_end_ms = ms_between(crowd.started(), Clock::now());
    // Counted before the busy check, whose duration could carry the crowd past its limit and make
    // answers look early.
    f.crowd_answered_early = crowd.answered_now();
    if (o.check_busy) hold_slots_and_time_busy(o, &f);

    // Every crowd connection ends with the endpoint's answer at its limit.
    crowd.read_answers("request not received within " + std::to_string(o.limit_ms) + " ms", &f);
    return f;
}

// Collects every failed condition instead of stopping at the first, so that one run shows the
// whole picture.
std::vector<std::string> crowd_failures(const CrowdOptions &o, const CrowdFigures &f) {
    std::vector<std::string> out;
    auto fail = [&out](const std::string &s) { out.push_back(s); };
    if (f.idle_opened != o.idle || f.slow_opened != o.slow) {
        fail("opened " + std::to_string(f.idle_opened) + " idle and " + std::to_string(f.slow_opened) +
             " slow connections of " + std::to_string(o.idle) + " and " + std::to_string(o.slow));
    }
    if (f.good_unanswered != 0) fail(std::to_string(f.good_unanswered) + " good calls not answered");
    // The good calls were all answered while every crowd connection still waited for its own answer.
    if (f.crowd_answered_early != 0) {
        fail(std::to_string(f.crowd_answered_early) +
             " crowd connections were answered before the good calls ended: they did not meet the crowd");
    }
    if (o.check_busy) {
        // A negative time means the extra request was never sent, so its status would say nothing
        // and is not judged.
        if (f.busy_us < 0) {
            fail("the handler slots could not all be held");
        } else if (f.busy_status != WYR_IPC_ST_BUSY) {
            fail("beyond the slots: status " + std::to_string(f.busy_status));
        }
    }
    if (f.crowd_other != 0)
        fail(std::to_string(f.crowd_other) + " crowd connections not answered with the timeout");
    // No answer can come before the limit that runs from the connection's acceptance (the member's time is
    // taken before it opens; 10 ms for the clocks' rounding).
    if (f.crowd_first_ms >= 0 && f.crowd_first_ms < o.limit_ms - 10) {
        fail("a crowd connection was answered after " + std::to_string(f.crowd_first_ms) +
             " ms, before its limit");
    }
    return out;
}

std::string crowd_report(const CrowdOptions &o, const CrowdFigures &f) {
    // Sorts a copy, which leaves the figures in the order of the calls.
    std::vector<int64_t> sorted = f.good_us;
    std::sort(sorted.begin(), sorted.end());
    // Two decimals: 1234 microseconds print as "1.23 ms".
    auto ms = [](int64_t us) {
        std::ostringstream s;
        s.setf(std::ios::fixed);
        s.precision(2);
        s << static_cast<double>(us) / 1000.0 << " ms";
        return s.str();
    };
    std::ostringstream r;
    r << "crowd: " << f.slow_opened << " slow (1 byte / " << o.slow_interval_ms << " ms), " << f.idle_opened
      << " idle, limit " << o.limit_ms << " ms\n";
    // Without good calls there is no median or worst value to take, and back() on an empty vector
    // is undefined. With 20 calls the median is element 10, the upper of the two middle ones.
    if (!sorted.empty()) {
        r << "good client: " << sorted.size() << " status calls, median " << ms(sorted[sorted.size() / 2])
          << ", worst " << ms(sorted.back()) << ", " << f.good_unanswered << " unanswered, done "
          << f.good_end_ms << " ms in, " << f.crowd_answered_early << " crowd connections answered by then\n";
    }
    // Left out when the busy request was not timed, whether it was not asked for or the slots did
    // not fill.
    if (f.busy_us >= 0) {
        r << "beyond " << kHandlerSlots << " held handlers: status " << f.busy_status << " after "
          << ms(f.busy_us) << "\n";
    }
    r << "crowd answered with the timeout: " << f.crowd_timeout << ", otherwise: " << f.crowd_other
      << ", between " << f.crowd_first_ms << " and " << f.crowd_last_ms << " ms after opening\n";
    return r.str();
}

}  // namespace ipc_test
