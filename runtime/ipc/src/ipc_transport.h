/* The endpoint's transport behind a small interface: a stop signal that wakes every wait, a wake-up for one
 * waiting thread, a connected
 * stream with deadline-bounded reads and writes and a peer check, a listener that never waits, and the
 * client's connect.
 * One implementation per OS (ipc_transport_posix.cpp: a Unix domain socket;
 * ipc_transport_windows.cpp: a named pipe). */
#ifndef WYR_IPC_TRANSPORT_H
#define WYR_IPC_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace wyr_ipc {

// Deadlines are milliseconds of a monotonic clock; kNoDeadline waits without limit.
constexpr int64_t kNoDeadline = -1;
int64_t monotonic_ms();
// now + timeout_ms, or kNoDeadline for timeout_ms <= 0.
int64_t deadline_after(int timeout_ms);

enum class Io {
    ok,       // every byte moved
    closed,   // the peer ended the connection first
    timeout,  // the deadline passed
    stopped,  // the stop signal was raised
    failed    // any other error
};

// Once raised, stays raised: every wait that watches it returns Io::stopped.
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;
    bool valid() const { return valid_; }
    void raise();
    intptr_t wait_handle() const { return handles_[0]; }

  private:
    intptr_t handles_[2];
    bool valid_ = false;
};

// A wake-up for a thread that waits on other handles: any thread may raise it any number of times; the
// waiter clears it before it looks at what changed, so a raise after that look is never lost.
class WakeSignal {
  public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal &) = delete;
    WakeSignal &operator=(const WakeSignal &) = delete;
    bool valid() const { return valid_; }
    void raise();
    void clear();
    // POSIX: readable while raised; Windows: an auto-reset event, set while raised.
    intptr_t wait_handle() const { return handles_[0]; }

  private:
    intptr_t handles_[2];
    bool valid_ = false;
};

class Connection {
  public:
    explicit Connection(intptr_t handle) : handle_(handle) {}
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // stop may be null: the call then ends only by completion, the peer, an error or the deadline.
    Io read_exact(void *buf, size_t n, int64_t deadline, const StopSignal *stop);
    Io write_all(const void *buf, size_t n, int64_t deadline, const StopSignal *stop);

    // Whether the peer's user may talk to this agent; when not, *refusal holds the answer text.
    bool peer_allowed(std::string *refusal) const;

    // The socket (POSIX) or pipe handle (Windows), for the endpoint's I/O thread; still owned here.
    intptr_t handle() const { return handle_; }

  private:
    intptr_t handle_;
};

// The endpoint's address for an agent root (POSIX: ROOT/var/run/agent.sock; Windows: the pipe name derived
// from the root); empty when the root cannot be turned into one.
std::string endpoint_address(const std::string &root);
// The file in the root that shows a person where the endpoint is (POSIX: the socket itself; Windows:
// ROOT\var\run\agent.pipe, which holds the pipe's name). It exists while an endpoint listens.
std::string endpoint_file(const std::string &root);

enum class Connect { ok, no_agent, no_access, timeout, bad_address, failed };
// Connects to the endpoint of the agent under root. no_access also covers an endpoint whose owner is
// neither this user nor the system (on Windows anyone may create a pipe of any free name).
Connect connect_endpoint(const std::string &root, int64_t deadline, std::unique_ptr<Connection> *out);

class Listener {
  public:
    // Prepares the endpoint's folder and listens at endpoint_address(root): 0; -1 when it cannot be set up;
    // -3 when another live agent answers there. Failures are logged.
    static int open(const std::string &root, std::unique_ptr<Listener> *out);
    // Stops listening and removes the endpoint file, if it is still the one this listener made.
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    enum class Accept {
        connection,  // *out holds the next client's connection
        none,        // no client is waiting now
        failed       // the listener cannot take one for the moment (descriptors, memory, pipe instances)
    };
    // Takes the next waiting connection without waiting. A run of failures is logged once.
    Accept try_accept(std::unique_ptr<Connection> *out);
    // What shows that a client may be waiting (POSIX: the socket, readable; Windows: an event, set).
    intptr_t wait_handle() const;

    const std::string &address() const { return address_; }

  private:
    struct OsState;  // what only one OS's listener needs (Windows: the pipe's security, the wait event)
    Listener() = default;
    intptr_t handle_ = -1;  // POSIX: the listening socket; Windows: the pipe instance waiting for a client
    std::string address_;
    uint64_t file_id_[2] = {0, 0};  // identity of the endpoint file this listener created
    OsState *os_ = nullptr;         // Windows: owned, released by the destructor; POSIX: unused
    bool reported_ = false;         // a failure of this run of failures has been logged
};

}  // namespace wyr_ipc

#endif
