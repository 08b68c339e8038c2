/* Shared pieces of the IPC runtime tests: a fixture with a temporary agent root of its own, and a set of
 * test handlers that record what reached them and can be held at a gate. */
#ifndef IPC_TEST_SUPPORT_H
#define IPC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_runtime.h"

namespace ipc_test {

// Command codes the test command slot understands.
enum : int32_t {
    kCmdRecord = 1,        // only records the call
    kCmdEcho = 2,          // adds the message as status output
    kCmdBlock = 3,         // waits at the gate
    kCmdDoubleAnswer = 4,  // answers with wrong arguments, then twice with the right ones
    kCmdAnswerLater = 5    // waits at the gate, then answers
};

// The status slot answers with this code and text; its status output is "req <id>\n".
constexpr int kStatusCode = 7;
constexpr const char *kStatusText = "recv_succ";

struct Call {
    uint64_t req_id = 0;
    uint32_t kind = 0;
    int32_t cmd = 0;
    bool msg_null = true;
    std::string msg;
};

// What the test handlers saw; shared by the test thread and the endpoint's threads.
class Probe {
  public:
    void reset();
    void record(const Call &c);
    std::vector<Call> calls();
    size_t count();

    // The gate of kCmdBlock and kCmdAnswerLater.
    void enter_gate();
    bool wait_entered(size_t n);  // false when fewer arrived within a generous bound
    void open_gate();
    bool gate_open();

    void add_answer_result(int r);
    std::vector<int> answer_results();
    bool wait_answer_results(size_t n);

    void set_last_request(void *req, uint64_t id);
    void last_request(void **req, uint64_t *id);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    size_t entered_ = 0;
    bool open_ = false;
    std::vector<int> answers_;
    void *last_req_ = nullptr;
    uint64_t last_id_ = 0;
};

Probe &probe();

// status, run_status and command all set.
extern const ipc_handler_ops kTestOps;
// Only the status slot.
extern const ipc_handler_ops kStatusOnlyOps;

// The run-status report the run_status slot writes: 16 blocks, one per asset type.
std::string expected_run_status_output();

class IpcTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // reg_ipc_handler, remembered so that TearDown removes the registration again.
    int register_handler(const char *name, const ipc_handler_ops *ops);
    // The file that shows the endpoint while it listens (POSIX: the socket; Windows: agent.pipe).
    std::string endpoint_file() const;
    std::string root_str() const { return root_.string(); }
    // wyr_ipc_call into this test's root.
    int call(const char *handler, uint32_t kind, int32_t cmd, const char *msg, uint32_t len,
             wyr_ipc_answer *out, int timeout_ms = 30000);

    std::filesystem::path root_;

  private:
    std::vector<std::string> registered_;
};

}  // namespace ipc_test

#endif
