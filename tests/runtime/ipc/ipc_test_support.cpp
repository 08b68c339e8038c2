/* The test handler set and the per-test agent root shared by the IPC runtime tests. */
#include "ipc_test_support.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "ipc_transport.h"
#include "wyr_runtime.h"

namespace ipc_test {
namespace {

// Handlers log what reached them in one process-wide Probe, then answer, echo or wait at its gate,
// while the test thread reads the same Probe under its mutex. A test that needs a handler in
// mid-call waits with wait_entered(), does its checks and then calls open_gate(). The fixture
// clears the Probe and makes a fresh agent root before a test, and takes registrations and root
// away after it.
constexpr auto kWaitBound = std::chrono::seconds(20);  // only reached when something is broken

const char *const kTypeNames[16] = {"HOST_ALL",         "HOST_INFO",     "HOST_STATUS",
                                    "HOST_PROCESS",     "HOST_USER",     "HOST_PORT_LISTENING",
                                    "HOST_CRON",        "HOST_SOFTWARE", "HOST_DATABASE",
                                    "HOST_WEB_SERVICE", "HOST_WEB_SITE", "HOST_WEB_FRAME",
                                    "HOST_WEB_APP",     "HOST_IP",       "IP_LIST",
                                    "PROC_TYPE"};
// Filled with i, i + 1, 0, 2 * i and 1, so block 3 reads HOST_PROCESS with run_times 3,
// exec_failed 4 and upload_times 6. The varying numbers make a swapped or lost block visible.
const char *const kBlockFormat =
    "==%s\nrun_times: %u\nexec_failed: %u\nformat_msg_failed: %u\nupload_times: %u\nupload_failed_times: "
    "%u\n";

int test_status(void *req, uint64_t id, uint32_t kind) {
    // Recorded before the answer goes out, so a client that has its answer already finds the call
    // in probe().calls().
    probe().record(Call{id, kind, 0, true, std::string()});
    status_output("test", "req %I64u\n", id);
    // 9 is the length of kStatusText without its terminator; change both together.
    return wyr_ipc_response(req, id, kind, kStatusCode, kStatusText, 9);
}

int test_run_status(void *req, uint64_t id, uint32_t kind) {
    probe().record(Call{id, kind, 0, true, std::string()});
    // expected_run_status_output() repeats these arguments, so the two loops must change together.
    for (unsigned i = 0; i < 16; ++i)
        status_output("host_state", kBlockFormat, kTypeNames[i], i, i + 1, 0u, 2 * i, 1u);
    return wyr_ipc_response(req, id, kind, 0, kStatusText, 9);
}

void test_command(void *req, uint64_t id, int32_t cmd, const char *msg, uint32_t len) {
    // A null message is flagged on its own, since its stored text is empty just like that of a
    // zero-length message.
    probe().record(
        Call{id, IPC_REQ_COMMAND, cmd, msg == nullptr, msg ? std::string(msg, len) : std::string()});
    // Stored before the switch, so that once wait_entered() returns, last_request() already gives
    // the request held at the gate.
    probe().set_last_request(req, id);
    switch (cmd) {
        case kCmdEcho:
            // The copy ends the text at len, so no terminator is needed in msg; %s still stops at
            // a zero byte inside it.
            if (msg != nullptr) status_output("test", "%s", std::string(msg, len).c_str());
            break;
        case kCmdBlock:
            probe().enter_gate();
            break;
        // The results are kept in call order: entries 0 to 3 are the mismatched id, kind and
        // request pointers, entry 4 the first matching answer, entry 5 its repeat. The mismatches
        // come first, while the request has no answer yet.
        case kCmdDoubleAnswer: {
            int foreign = 0;
            probe().add_answer_result(wyr_ipc_response(req, id + 1, IPC_REQ_COMMAND, 3, "wrong id", 8));
            probe().add_answer_result(wyr_ipc_response(req, id, IPC_REQ_STATUS, 3, "wrong kind", 10));
            probe().add_answer_result(wyr_ipc_response(nullptr, id, IPC_REQ_COMMAND, 3, "null", 4));
            probe().add_answer_result(wyr_ipc_response(&foreign, id, IPC_REQ_COMMAND, 3, "foreign", 7));
            probe().add_answer_result(wyr_ipc_response(req, id, IPC_REQ_COMMAND, 3, "first", 5));
            probe().add_answer_result(wyr_ipc_response(req, id, IPC_REQ_COMMAND, 4, "second", 6));
            break;
        }
        case kCmdAnswerLater:
            probe().enter_gate();
            probe().add_answer_result(wyr_ipc_response(req, id, IPC_REQ_COMMAND, 0, "late", 4));
            break;
        default:
            break;
    }
}

}  // namespace

const ipc_handler_ops kTestOps = {test_status, test_run_status, nullptr, test_command};
const ipc_handler_ops kStatusOnlyOps = {test_status, nullptr, nullptr, nullptr};

std::string expected_run_status_output() {
    std::string out;
    for (unsigned i = 0; i < 16; ++i) {
        char block[256];
        std::snprintf(block, sizeof block, kBlockFormat, kTypeNames[i], i, i + 1, 0u, 2 * i, 1u);
        out += block;
    }
    return out;
}

Probe &probe() {
    static Probe p;
    return p;
}

// open_ must go back to false, as a gate once opened stays open and would let the next test's
// handlers straight through.
void Probe::reset() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
    entered_ = 0;
    open_ = false;
    answers_.clear();
    last_req_ = nullptr;
    last_id_ = 0;
}

void Probe::record(const Call &c) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(c);
}

// Returns a copy, so the test can walk it while handlers go on recording.
std::vector<Call> Probe::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

size_t Probe::count() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_.size();
}

// Counts the arrival before waiting, and has no time limit: the handler stays here until
// open_gate(). entered_ is not lowered on leaving, so wait_entered(2) means two arrivals since
// reset(), not two handlers waiting now.
void Probe::enter_gate() {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    // One condition variable serves the gate and both bounded waits, so everyone is woken and
    // rechecks its own condition.
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
}

bool Probe::wait_entered(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWaitBound, [&] { return entered_ >= n; });
}

void Probe::open_gate() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
}

bool Probe::gate_open() {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
}

void Probe::add_answer_result(int r) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(r);
    cv_.notify_all();
}

std::vector<int> Probe::answer_results() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
}

bool Probe::wait_answer_results(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWaitBound, [&] { return answers_.size() >= n; });
}

void Probe::set_last_request(void *req, uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    last_req_ = req;
    last_id_ = id;
}

// Both values are read under one lock, so the pointer and id belong to the same request.
void Probe::last_request(void **req, uint64_t *id) {
    std::lock_guard<std::mutex> g(mu_);
    *req = last_req_;
    *id = last_id_;
}

void IpcTest::SetUp() {
    probe().reset();
    ipc_endpoint_set_read_timeout_ms(0);
    ipc_endpoint_set_stop_wait_ms(0);
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "ipc-%08x", static_cast<unsigned>(rd()));
        std::filesystem::path p = std::filesystem::temp_directory_path() / name;
        // False for a name that already exists as well as for an error, so a directory left by
        // another run is not adopted; the next attempt draws a new name.
        if (std::filesystem::create_directory(p, ec)) {
            root_ = p;
            break;
        }
    }
    ASSERT_FALSE(root_.empty()) << "no temporary agent root";
    ASSERT_EQ(wyr_set_agent_root(root_.string().c_str()), 0);
}

void IpcTest::TearDown() {
    // Stopped first, so that no request is being served while the handlers and the root directory
    // are removed.
    ipc_endpoint_stop();
    for (const std::string &name : registered_) ipc_handler_unregister(name.c_str());
    ipc_endpoint_set_read_timeout_ms(0);
    ipc_endpoint_set_stop_wait_ms(0);
    std::error_code ec;
    // root_ is empty when SetUp() found no directory, and googletest runs TearDown() even then.
    // The error code keeps a failed removal from throwing.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

int IpcTest::register_handler(const char *name, const ipc_handler_ops *ops) {
    int rc = reg_ipc_handler(name, ops);
    // Only a successful registration is remembered, so a refused name is not unregistered on
    // someone else's behalf.
    if (rc == 0) registered_.emplace_back(name);
    return rc;
}

std::string IpcTest::endpoint_file() const {
    return wyr_ipc::endpoint_file(root_.string());
}

// Here out comes before timeout_ms, which lets the timeout have a default; wyr_ipc_call takes them
// the other way round.
int IpcTest::call(const char *handler, uint32_t kind, int32_t cmd, const char *msg, uint32_t len,
                  wyr_ipc_answer *out, int timeout_ms) {
    return wyr_ipc_call(root_.string().c_str(), handler, kind, cmd, msg, len, timeout_ms, out);
}

}  // namespace ipc_test
