/* A crowd at the IPC endpoint: connections that trickle a request one byte at a time and connections
 * that send nothing, opened all at once, while a good client's status requests are timed. Shared by the
 * runtime tests (against an endpoint in the test process), the ipc_slow_clients program (against a
 * running agent, for the fault suite) and the crowd benchmark, so that all hold the endpoint to the same
 * outcome. What passes is order and outcome only (every good call answered while the whole crowd still
 * waits, busy beyond the held handlers, each crowd connection answered with the timeout and none before
 * its limit); the times are figures for a person, and their goals are the benchmark's. */
#ifndef IPC_TEST_CROWD_H
#define IPC_TEST_CROWD_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_raw.h"

namespace ipc_test {

struct CrowdOptions {
    std::string root;               // the agent root whose endpoint is driven
    std::string handler = "probe";  // the handler the good client asks for its status
    int slow = 50;                  // connections that send one byte of a long request per interval
    int idle = 100;                 // connections that send nothing
    int slow_interval_ms = 20;      // the slow connections' pace
    int good_calls = 20;            // status requests timed while the crowd is open
    int limit_ms = 5000;            // the endpoint's time limit per connection
    bool check_busy = false;  // hold every handler slot (the test handlers' gate), time the next request
};

struct CrowdFigures {
    int slow_opened = 0;
    int idle_opened = 0;
    std::vector<int64_t> good_us;  // each good call's round trip, microseconds
    int good_unanswered = 0;       // good calls that did not come back answered by the handler
    int64_t good_end_ms = 0;  // when the last good call ended, ms after the first crowd connection opened
    int crowd_answered_early = 0;  // crowd connections that had an answer (or were closed) by then
    int64_t busy_us = -1;          // round trip of the request beyond every held slot; -1 when not measured
    int busy_status = 0;           // its answer's status
    int crowd_timeout = 0;         // crowd connections answered "not received within" their limit
    int crowd_other = 0;           // crowd connections answered otherwise, or not at all
    int64_t crowd_first_ms = -1;   // earliest answer to a crowd connection, ms after its own opening
    int64_t crowd_last_ms = -1;    // latest such answer
};

// The crowd itself, open from construction: idle connections, and slow ones that a thread of the crowd's
// feeds one byte per interval of a request too long ever to finish, until it is stopped or no byte goes
// through any more.
class Crowd {
  public:
    Crowd(const std::string &root, const std::string &handler, int slow, int idle, int slow_interval_ms);
    ~Crowd();
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    int idle_opened() const { return static_cast<int>(idle_.size()); }
    int slow_opened() const { return static_cast<int>(slow_.size()); }
    // When the first connection was opened.
    std::chrono::steady_clock::time_point started() const { return started_; }
    // How many connections have an answer waiting, or were closed, now; reads nothing.
    int answered_now() const;

    // Waits for every connection's answer (the idle ones first, then the slow ones, whose feeding stops in
    // between) and counts those answered with `expected` as the timeout's text into f.
    void read_answers(const std::string &expected, CrowdFigures *f);

  private:
    struct Member {
        std::unique_ptr<RawConn> conn;
        std::chrono::steady_clock::time_point opened;  // taken before opening: the limit cannot start earlier
        bool alive = true;                             // the feeder's: sends still go through
    };
    void feed(int interval_ms);
    void stop_feeding();
    static void read_all(std::vector<Member> &members, const std::string &expected, CrowdFigures *f);

    std::string request_;
    std::vector<Member> idle_;
    std::vector<Member> slow_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// Runs the scenario once; bounded by the limit plus the time the answers take.
CrowdFigures run_crowd(const CrowdOptions &o);

// What the figures show of order and outcome that does not hold; empty when all does.
std::vector<std::string> crowd_failures(const CrowdOptions &o, const CrowdFigures &f);

// The figures as a few lines for a person (median and worst round trip, the busy answer, the crowd's end).
std::string crowd_report(const CrowdOptions &o, const CrowdFigures &f);

}  // namespace ipc_test

#endif
