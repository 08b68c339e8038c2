/* libipc_handler: the agent's local IPC endpoint. One I/O thread takes every connection and reads its
 * request to the end (ipc_io_thread.h); each whole request that can be served goes to a thread of its own,
 * which calls the registered handler's slot for its kind and makes sure exactly one answer goes back. Also
 * the registry of handlers, the agent status and status output. */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc_handler.h"
#include "ipc_io_thread.h"
#include "ipc_runtime.h"
#include "ipc_transport.h"
#include "ipc_wire.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace {

using namespace wyr_ipc;

constexpr int kMaxHandlers = 16;  // requests whose handler runs (or whose answer is being sent) at once
constexpr int kDefaultReadTimeoutMs = 5000;
constexpr int kDefaultStopWaitMs = 5000;
constexpr int kAnswerWriteTimeoutMs = 10000;  // a requester that stops reading loses its answer after this
constexpr size_t kMaxOutput = 4u * 1024u * 1024u;
constexpr uint32_t kMaxText = WYR_IPC_MAX_ANSWER - static_cast<uint32_t>(kMaxOutput);
constexpr size_t kRootSize = 4096;

// One admitted request, from the handler call until its answer. The connection belongs to the request's
// thread, which sets `answered` before it closes the connection, so no one writes to it afterwards.
struct Request {
    uint64_t id = 0;
    uint32_t kind = 0;
    Connection *conn = nullptr;
    std::atomic<int> *finishing = nullptr;  // the endpoint's count of answered requests, raised on answering
    std::mutex mu;  // guards output, answered and output_full; held while the answer is written
    std::string output;
    bool answered = false;
    bool output_full = false;
};

// A started endpoint. Its threads hold it by shared_ptr, so one left running past a stop stays valid.
struct Endpoint {
    std::unique_ptr<Listener> listener;  // reset by stop, once the I/O thread has ended
    StopSignal stop;
    std::thread io;
    std::mutex mu;  // guards the members below
    std::condition_variable idle;
    bool stopping = false;
    int active = 0;  // requests handed to a handler thread and not finished
    // Of those, the ones already answered: their places free in a moment. Raised by the answering thread,
    // lowered by the request's thread as it ends (under mu); read by the I/O thread.
    std::atomic<int> finishing{0};
    // A request waits for a place (set by the I/O thread when it leaves one waiting); the request thread
    // that frees a place then clears it and raises slot_freed, which the I/O thread waits on.
    bool slot_wanted = false;
    WakeSignal slot_freed;
    uint64_t next_worker = 0;
    std::map<uint64_t, std::thread> workers;
    std::vector<uint64_t> finished;  // workers that ended and wait to be joined
};

// Written by set_wyr_status, read by get_wyr_status, from any thread.
std::atomic<int> g_wyr_status{0};
// Settings, read by each new connection and each stop.
std::atomic<int> g_read_timeout_ms{kDefaultReadTimeoutMs};
std::atomic<int> g_stop_wait_ms{kDefaultStopWaitMs};
std::atomic<uint64_t> g_next_req_id{1};
// The request the calling thread's handler is serving: status_output's target.
thread_local Request *t_current = nullptr;

struct State {
    std::mutex reg_mu;  // one registration (with its endpoint start) at a time
    std::mutex handlers_mu;
    std::map<std::string, const ipc_handler_ops *> handlers;
    std::mutex live_mu;  // requests whose handler runs: the only pointers wyr_ipc_response accepts
    std::unordered_map<const void *, std::shared_ptr<Request>> live;
    std::mutex life_mu;  // start and stop
    std::shared_ptr<Endpoint> endpoint;
};

// Never destroyed: a handler thread left running after a stop may still reach it while the process exits.
State &state() {
    static State *s = new State();
    return *s;
}

// With r.mu held.
Io send_answer(Request &r, int code, const char *text, uint32_t len) {
    std::string frame = answer_frame(WYR_IPC_ST_ANSWERED, code, r.id, r.output, text, len);
    return r.conn->write_all(frame.data(), frame.size(), deadline_after(kAnswerWriteTimeoutMs), nullptr);
}

// With r.mu held: the request counts as answered from here on.
void mark_answered(Request &r) {
    r.answered = true;
    if (r.finishing != nullptr) r.finishing->fetch_add(1);
}

// Calls the handler and makes sure the request is answered; true once it is (false only when the call
// could not even be prepared).
bool run_handler(Endpoint &ep, Connection &conn, const RequestHeader &h, ipc_status_fn status_fn,
                 ipc_cmd_fn cmd_fn, const char *msg, const std::string &name) {
    State &s = state();
    auto req = std::make_shared<Request>();
    req->id = g_next_req_id.fetch_add(1);
    req->kind = h.kind;
    req->conn = &conn;
    req->finishing = &ep.finishing;
    {
        std::lock_guard<std::mutex> g(s.live_mu);
        s.live.emplace(req.get(), req);
    }
    t_current = req.get();
    try {
        if (h.kind == IPC_REQ_COMMAND) {
            cmd_fn(req.get(), req->id, h.cmd, msg, msg ? h.msg_len : 0);
        } else {
            (void)status_fn(req.get(), req->id, h.kind);
        }
    } catch (...) {
        WYR_LOG(LOG_ERR, "ipc handler %s threw out of its %s slot",
                printable(name.data(), name.size()).c_str(), kind_name(h.kind));
    }
    t_current = nullptr;
    {
        std::lock_guard<std::mutex> g(s.live_mu);
        s.live.erase(req.get());
    }
    std::lock_guard<std::mutex> g(req->mu);
    if (req->answered) return true;
    mark_answered(*req);
    if (send_answer(*req, 0, nullptr, 0) != Io::ok) {
        WYR_LOG(LOG_INFO, "ipc request %I64u: the requester is gone", req->id);
    }
    return true;
}

// What a worker thread serves: a whole request and the slot it goes to.
struct Job {
    std::unique_ptr<Connection> conn;
    RequestHeader header;
    std::vector<char> msg;
    ipc_status_fn status_fn = nullptr;
    ipc_cmd_fn cmd_fn = nullptr;
    std::string name;
};

void worker_main(std::shared_ptr<Endpoint> ep, std::shared_ptr<Job> job, uint64_t id) {
    bool answered = false;
    try {
        const bool has_msg = (job->header.flags & WYR_IPC_FLAG_MESSAGE) != 0;
        answered = run_handler(*ep, *job->conn, job->header, job->status_fn, job->cmd_fn,
                               has_msg ? job->msg.data() : nullptr, job->name);
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "ipc endpoint: request failed: %s", e.what());
    }
    job->conn.reset();  // closes the connection: the requester sees the end of its answer
    job.reset();
    std::lock_guard<std::mutex> g(ep->mu);
    --ep->active;
    if (answered) ep->finishing.fetch_sub(1);
    if (ep->slot_wanted) {
        ep->slot_wanted = false;
        ep->slot_freed.raise();
    }
    try {
        ep->finished.push_back(id);
    } catch (const std::exception &) {
        // Not listed: stop detaches this thread instead of joining it.
    }
    ep->idle.notify_all();
}

// With ep.mu held: the threads of finished workers, to be joined once the lock is released.
std::vector<std::thread> take_finished_locked(Endpoint &ep) {
    std::vector<std::thread> done;
    try {
        done.reserve(ep.finished.size());
    } catch (const std::exception &) {
        // No memory for the list: join them here, under the lock; a finished worker no longer takes it.
        for (uint64_t id : ep.finished) {
            auto it = ep.workers.find(id);
            if (it == ep.workers.end()) continue;
            if (it->second.joinable()) it->second.join();
            ep.workers.erase(it);
        }
        ep.finished.clear();
        return done;
    }
    for (uint64_t id : ep.finished) {
        auto it = ep.workers.find(id);
        if (it == ep.workers.end()) continue;
        done.push_back(std::move(it->second));
        ep.workers.erase(it);
    }
    ep.finished.clear();
    return done;
}

void join_all(std::vector<std::thread> &threads) {
    for (std::thread &t : threads) {
        if (t.joinable()) t.join();
    }
}

// The endpoint's side of the I/O thread: which requests reach a handler thread, and the answers of those
// that do not.
class Dispatcher : public RequestSink {
  public:
    explicit Dispatcher(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}

    int read_timeout_ms() override { return g_read_timeout_ms.load(); }

    void on_request(std::unique_ptr<Connection> *conn, const RequestHeader &h, std::vector<char> *msg,
                    bool may_wait, std::string *answer) override {
        auto job = std::make_unique<Job>();
        job->header = h;
        job->name = std::string(h.name);  // terminated within the field: checked by the I/O thread
        bool found = false;
        {
            State &s = state();
            std::lock_guard<std::mutex> g(s.handlers_mu);
            auto it = s.handlers.find(job->name);
            if (it != s.handlers.end()) {
                found = true;
                // The record is the module's own and read now, at call time.
                const ipc_handler_ops *ops = it->second;
                if (h.kind == IPC_REQ_STATUS) job->status_fn = ops->status;
                if (h.kind == IPC_REQ_RUN_STATUS) job->status_fn = ops->run_status;
                if (h.kind == IPC_REQ_COMMAND) job->cmd_fn = ops->command;
            }
        }
        const std::string shown = printable(job->name.data(), job->name.size());
        if (!found) {
            *answer = rejection(WYR_IPC_ST_NO_HANDLER, "no handler " + shown);
            return;
        }
        if (job->status_fn == nullptr && job->cmd_fn == nullptr) {
            *answer =
                rejection(WYR_IPC_ST_NO_SLOT, "handler " + shown + " has no " + kind_name(h.kind) + " slot");
            return;
        }

        Endpoint &ep = *ep_;
        std::unique_lock<std::mutex> lk(ep.mu);
        std::vector<std::thread> done = take_finished_locked(ep);
        if (ep.stopping) {
            *answer = rejection(WYR_IPC_ST_STOPPING, "endpoint is stopping");
        } else if (ep.active >= kMaxHandlers) {
            // Busy at once while the handlers work. Only when some of them have answered already, so that
            // their places free in a moment, does the request wait for one: the thread that frees a place
            // raises slot_freed, and the I/O thread asks again. Leaving both the connection and the answer
            // means: later.
            if (!may_wait || ep.finishing.load() == 0) {
                *answer = rejection(WYR_IPC_ST_BUSY,
                                    "busy: " + std::to_string(kMaxHandlers) + " requests are being handled");
            } else {
                ep.slot_wanted = true;
            }
        } else {
            job->msg = std::move(*msg);
            job->conn = std::move(*conn);
            // Shared until the thread runs, so that a thread that cannot be made leaves the connection here
            // for its answer.
            std::shared_ptr<Job> handoff(std::move(job));
            const uint64_t id = ++ep.next_worker;
            std::thread &slot = ep.workers[id];  // the slot first: no thread may be dropped while joinable
            try {
                slot = std::thread(worker_main, ep_, handoff, id);
                ++ep.active;
            } catch (const std::exception &e) {
                ep.workers.erase(id);
                WYR_LOG(LOG_ERR, "ipc endpoint: cannot start a request thread: %s", e.what());
                *conn = std::move(handoff->conn);
                *answer = rejection(WYR_IPC_ST_BUSY, "busy: no thread for the request");
            }
            handoff.reset();
        }
        lk.unlock();
        join_all(done);
    }

    WakeSignal &slot_freed() override { return ep_->slot_freed; }

  private:
    std::shared_ptr<Endpoint> ep_;
};

void io_main(std::shared_ptr<Endpoint> ep) {
    Dispatcher dispatcher(ep);
    for (;;) {
        try {
            run_io_thread(*ep->listener, ep->stop, dispatcher);
            return;
        } catch (const std::exception &e) {
            // Out of memory in the loop: the connections it held are closed; serving goes on.
            WYR_LOG(LOG_ERR, "ipc endpoint: connections dropped: %s", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(kListenerRetryMs));
        }
    }
}

}  // namespace

int ipc_endpoint_start(void) {
    State &s = state();
    std::lock_guard<std::mutex> life(s.life_mu);
    if (s.endpoint) return 0;
    char root[kRootSize];
    if (wyr_get_agent_root(root, sizeof root) != 0 || root[0] == '\0') {
        WYR_LOG(LOG_ERR, "ipc endpoint: the agent root is not known");
        return -1;
    }
    try {
        auto ep = std::make_shared<Endpoint>();
        if (!ep->stop.valid() || !ep->slot_freed.valid()) {
            WYR_LOG(LOG_ERR, "ipc endpoint: cannot create its stop and wake signals");
            return -1;
        }
        int rc = Listener::open(root, &ep->listener);
        if (rc != 0) return rc;
        ep->io = std::thread(io_main, ep);
        s.endpoint = ep;
        WYR_LOG(LOG_INFO, "ipc endpoint listening on %s", ep->listener->address().c_str());
        return 0;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot start: %s", e.what());
        return -1;
    }
}

void ipc_endpoint_stop(void) {
    State &s = state();
    std::lock_guard<std::mutex> life(s.life_mu);
    std::shared_ptr<Endpoint> ep = std::move(s.endpoint);
    s.endpoint.reset();
    if (!ep) return;
    {
        std::lock_guard<std::mutex> g(ep->mu);
        ep->stopping = true;
        ep->idle.notify_all();
    }
    ep->stop.raise();
    if (ep->io.joinable()) ep->io.join();
    ep->listener.reset();  // no new connections from here on, and the socket file is gone

    const int wait_ms = g_stop_wait_ms.load();
    std::unique_lock<std::mutex> lk(ep->mu);
    const bool idle =
        ep->idle.wait_for(lk, std::chrono::milliseconds(wait_ms), [&ep] { return ep->active == 0; });
    std::vector<std::thread> done = take_finished_locked(*ep);
    if (!idle) {
        WYR_LOG(LOG_ERR, "ipc endpoint: %d request(s) still running after %d ms; they finish on their own",
                ep->active, wait_ms);
    }
    for (auto &w : ep->workers) w.second.detach();  // still running, or ended without being listed
    ep->workers.clear();
    lk.unlock();
    join_all(done);
    WYR_LOG(LOG_INFO, "ipc endpoint stopped");
}

int ipc_endpoint_running(void) {
    State &s = state();
    std::lock_guard<std::mutex> life(s.life_mu);
    return s.endpoint ? 1 : 0;
}

void ipc_endpoint_set_read_timeout_ms(int ms) {
    g_read_timeout_ms.store(ms > 0 ? ms : kDefaultReadTimeoutMs);
}

void ipc_endpoint_set_stop_wait_ms(int ms) {
    g_stop_wait_ms.store(ms > 0 ? ms : kDefaultStopWaitMs);
}

int reg_ipc_handler(const char *name, const ipc_handler_ops *ops) {
    if (name == nullptr || ops == nullptr) return -1;
    const size_t n = bounded_length(name, WYR_IPC_NAME_SIZE);
    if (n == 0 || n >= WYR_IPC_NAME_SIZE) return -1;
    State &s = state();
    try {
        std::lock_guard<std::mutex> reg(s.reg_mu);
        const std::string key(name, n);
        const std::string shown = printable(key.data(), key.size());
        {
            std::lock_guard<std::mutex> g(s.handlers_mu);
            if (s.handlers.count(key) != 0) return -2;
        }
        if (ipc_endpoint_start() != 0) {
            WYR_LOG(LOG_ERR, "reg_ipc_handler %s: the ipc endpoint cannot be started", shown.c_str());
            return -3;
        }
        {
            std::lock_guard<std::mutex> g(s.handlers_mu);
            s.handlers.emplace(key, ops);
        }
        WYR_LOG(LOG_INFO, "ipc handler %s registered", shown.c_str());
        return 0;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "reg_ipc_handler: %s", e.what());
        return -1;
    }
}

int ipc_handler_unregister(const char *name) {
    if (name == nullptr) return -1;
    const size_t n = bounded_length(name, WYR_IPC_NAME_SIZE);
    if (n == 0 || n >= WYR_IPC_NAME_SIZE) return -1;
    State &s = state();
    try {
        std::lock_guard<std::mutex> g(s.handlers_mu);
        return s.handlers.erase(std::string(name, n)) == 1 ? 0 : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

int get_wyr_status(void) {
    return g_wyr_status.load();
}

int set_wyr_status(int status) {
    g_wyr_status.store(status);
    return 0;
}

int status_output(const char *module, const char *fmt, ...) {
    if (fmt == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    char *formatted = wyr_vasprintf(fmt, ap);
    va_end(ap);
    if (formatted == nullptr) return -1;
    std::unique_ptr<char, void (*)(void *)> text(formatted, &std::free);
    const size_t n = std::strlen(text.get());

    if (Request *r = t_current) {
        std::lock_guard<std::mutex> g(r->mu);
        if (!r->answered) {
            if (r->output.size() + n > kMaxOutput) {
                if (!r->output_full) {
                    r->output_full = true;
                    WYR_LOG(LOG_ERR,
                            "ipc request %I64u: status output is over %I32u bytes; the rest is dropped",
                            r->id, static_cast<uint32_t>(kMaxOutput));
                }
                return -1;
            }
            try {
                r->output.append(text.get(), n);
            } catch (const std::exception &) {
                return -1;
            }
            return 0;
        }
    }
    // No requester will see it (outside a handler, or after the answer went): the log keeps it.
    WYR_LOG(LOG_INFO, "%s: %s", module ? module : "-", text.get());
    return 0;
}

int ipc_request_answer(void *req, uint64_t req_id, uint32_t req_kind, int code, const char *text,
                       uint32_t len) {
    if (req == nullptr || (text == nullptr && len > 0)) return -1;
    if (len > kMaxText) {
        WYR_LOG(LOG_ERR, "ipc request %I64u: answer text of %I32u bytes is over the limit", req_id, len);
        return -1;
    }
    std::shared_ptr<Request> r;
    {
        State &s = state();
        std::lock_guard<std::mutex> g(s.live_mu);
        auto it = s.live.find(req);
        if (it == s.live.end()) return -1;
        r = it->second;
    }
    if (r->id != req_id || r->kind != req_kind) return -1;
    std::lock_guard<std::mutex> g(r->mu);
    if (r->answered) return -1;
    mark_answered(*r);
    try {
        return send_answer(*r, code, text, len) == Io::ok ? 0 : -2;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "ipc request %I64u: answer not sent: %s", req_id, e.what());
        return -2;
    }
}
