/* The IPC endpoint and client end to end: registration, the three kinds through the client, messages,
 * answers, endpoint errors, concurrency, and stopping. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_runtime.h"
#include "ipc_test_support.h"
#include "wyr_runtime.h"

namespace ipc_test {
namespace {

using IpcEndpointTest = IpcTest;

// Frees the answer whatever the test's outcome.
struct Answer {
    // The braces zero the struct, so the destructor has defined values to work on even when a test
    // ends before its call.
    wyr_ipc_answer a{};
    ~Answer() { wyr_ipc_answer_free(&a); }
    // The string is built from pointer and length, so zero bytes inside the output survive. A null
    // pointer is swapped for "" first, because std::string must not be given a null pointer.
    std::string output() const { return std::string(a.output ? a.output : "", a.output_len); }
    std::string text() const { return std::string(a.text ? a.text : "", a.text_len); }
};

// Polls up to 2000 times with 5 ms between, so it gives up after about 10 seconds and returns
// false instead of hanging the test. Tests need it when the stop that removes the file runs on
// another thread.
bool wait_until_gone(const std::string &path) {
    for (int i = 0; i < 2000; ++i) {
        if (!std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(IpcEndpointTest, RegistrationRejectsBadArguments) {
    // One character too many: 31 is the longest name accepted, as the registration further down
    // shows.
    const std::string long_name(32, 'n');
    struct Case {
        const char *label;
        const char *name;
        const ipc_handler_ops *ops;
    } cases[] = {
        {"null name", nullptr, &kTestOps},
        {"empty name", "", &kTestOps},
        {"32 characters", long_name.c_str(), &kTestOps},
        {"null ops", "probe", nullptr},
    };
    for (const Case &c : cases) EXPECT_EQ(register_handler(c.name, c.ops), -1) << c.label;
    EXPECT_EQ(ipc_endpoint_running(), 0) << "a refused registration must not start the endpoint";

    const std::string longest(31, 'n');
    EXPECT_EQ(register_handler(longest.c_str(), &kTestOps), 0);
    EXPECT_EQ(ipc_endpoint_running(), 1) << "the first registration starts the endpoint";
    // The name alone decides: a second registration gets -2 even though it brings a different ops
    // table.
    EXPECT_EQ(register_handler(longest.c_str(), &kStatusOnlyOps), -2);
    EXPECT_TRUE(std::filesystem::exists(endpoint_file()));
}

TEST_F(IpcEndpointTest, RegistrationIsNotKeptWhenTheEndpointCannotStart) {
    // "var" is a file, so ROOT/var/run cannot be made.
    std::ofstream(root_ / "var") << "not a folder";
    // A valid registration still fails with -3 here, because it has to start the endpoint first
    // and the start fails.
    EXPECT_EQ(register_handler("probe", &kTestOps), -3);
    EXPECT_EQ(ipc_endpoint_running(), 0);

    std::filesystem::remove(root_ / "var");
    // Had the failed attempt left its entry behind, this would return -2 for a taken name instead
    // of 0.
    EXPECT_EQ(register_handler("probe", &kTestOps), 0) << "the failed registration was kept";
}

TEST_F(IpcEndpointTest, StartIsIdempotentAndStopRemovesTheSocket) {
    ASSERT_EQ(ipc_endpoint_start(), 0);
    EXPECT_EQ(ipc_endpoint_start(), 0);
    EXPECT_TRUE(std::filesystem::exists(endpoint_file()));
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);

    ipc_endpoint_stop();
    EXPECT_EQ(ipc_endpoint_running(), 0);
    EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
    // A second stop finds nothing running and must simply return.
    ipc_endpoint_stop();

    Answer ans;
    // With the socket gone the client reports -2 and leaves the text null, so the same Answer can
    // be filled by the later call without losing an allocation.
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &ans.a), -2);
    EXPECT_EQ(ans.a.text, nullptr);

    // Registrations outlive a stop; a new start serves them again.
    ASSERT_EQ(ipc_endpoint_start(), 0);
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &ans.a), 0);
    EXPECT_EQ(ans.text(), kStatusText);
}

TEST_F(IpcEndpointTest, StatusAnswerCarriesOutputThenText) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Answer ans;
    ASSERT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &ans.a), 0);
    EXPECT_EQ(ans.a.status, WYR_IPC_ST_ANSWERED);
    EXPECT_EQ(ans.a.code, kStatusCode);
    EXPECT_EQ(ans.text(), kStatusText);
    // text_len does not count the terminator, so this index is the byte just past the text.
    EXPECT_EQ(ans.a.text[ans.a.text_len], '\0');

    std::vector<Call> calls = probe().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, static_cast<uint32_t>(IPC_REQ_STATUS));
    // The number the handler saw must be the one the client got back, which ties this answer to
    // this request.
    EXPECT_EQ(calls[0].req_id, ans.a.req_id);
    // %I64u went through the base library's formatting.
    EXPECT_EQ(ans.output(), "req " + std::to_string(calls[0].req_id) + "\n");
}

TEST_F(IpcEndpointTest, RunStatusReportArrivesWholeAndInOrder) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Answer ans;
    ASSERT_EQ(call("probe", IPC_REQ_RUN_STATUS, 0, nullptr, 0, &ans.a), 0);
    EXPECT_EQ(ans.a.status, WYR_IPC_ST_ANSWERED);
    EXPECT_EQ(ans.output(), expected_run_status_output());
    EXPECT_EQ(ans.text(), kStatusText);
    ASSERT_EQ(probe().count(), 1u);
    EXPECT_EQ(probe().calls()[0].kind, static_cast<uint32_t>(IPC_REQ_RUN_STATUS));
}

TEST_F(IpcEndpointTest, CommandMessagesReachTheHandlerExactly) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    // Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, up to 255 at i = 36, then 6 at i = 37.
    // As 7 and 256 share no factor, 256 bytes in a row hold each value once. The zero byte first
    // comes at i = 219, so the 64 KiB message would arrive short if it were handled as a C string.
    auto pattern = [](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);  // every byte value
        return s;
    };
    struct Case {
        const char *label;
        bool present;
        std::string bytes;
    } cases[] = {
        {"absent", false, ""},
        {"empty", true, ""},
        {"127 bytes", true, pattern(127)},
        {"64 KiB", true, pattern(WYR_IPC_MAX_MESSAGE)},
    };
    // The code goes up by one per case, from -5 to -2, so a command left over from the case before
    // would not match.
    int32_t cmd = -5;  // also: negative codes pass unchanged
    for (const Case &c : cases) {
        // Clears the recorded calls, so that exactly one is expected in each round.
        probe().reset();
        Answer ans;
        // Absent and empty both have length 0 and differ only in the pointer: null for absent, and
        // data() of an empty string, which is not null, for empty. The handler must see that
        // difference, which msg_null checks below.
        ASSERT_EQ(call("probe", IPC_REQ_COMMAND, cmd, c.present ? c.bytes.data() : nullptr,
                       static_cast<uint32_t>(c.bytes.size()), &ans.a),
                  0)
            << c.label;
        // Commands do not answer: the endpoint's own "done" answer.
        EXPECT_EQ(ans.a.status, WYR_IPC_ST_ANSWERED) << c.label;
        EXPECT_EQ(ans.a.code, 0) << c.label;
        EXPECT_EQ(ans.a.text_len, 0u) << c.label;
        EXPECT_EQ(ans.a.output_len, 0u) << c.label;

        std::vector<Call> calls = probe().calls();
        ASSERT_EQ(calls.size(), 1u) << c.label;
        EXPECT_EQ(calls[0].cmd, cmd) << c.label;
        EXPECT_EQ(calls[0].msg_null, !c.present) << c.label;
        EXPECT_EQ(calls[0].msg.size(), c.bytes.size()) << c.label;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 64 KiB of raw bytes.
        EXPECT_TRUE(calls[0].msg == c.bytes) << c.label;
        ++cmd;
    }
}

TEST_F(IpcEndpointTest, ClientRefusesBadArgumentsWithoutSending) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    const std::string long_name(32, 'n');
    // The buffer really holds the limit plus one byte, so the length passed with it is true and
    // only the limit can be the reason for the refusal.
    const std::string too_long(WYR_IPC_MAX_MESSAGE + 1, 'm');
    struct Case {
        const char *label;
        const char *handler;
        uint32_t kind;
        const char *msg;
        uint32_t len;
    } cases[] = {
        {"null handler", nullptr, IPC_REQ_STATUS, nullptr, 0},
        {"empty handler", "", IPC_REQ_STATUS, nullptr, 0},
        {"32-character handler", long_name.c_str(), IPC_REQ_STATUS, nullptr, 0},
        {"kind 3", "probe", 3, nullptr, 0},
        {"kind 0", "probe", 0, nullptr, 0},
        {"length without message", "probe", IPC_REQ_COMMAND, nullptr, 5},
        {"message over the limit", "probe", IPC_REQ_COMMAND, too_long.data(), WYR_IPC_MAX_MESSAGE + 1},
    };
    for (const Case &c : cases) {
        Answer ans;
        EXPECT_EQ(call(c.handler, c.kind, kCmdRecord, c.msg, c.len, &ans.a), -1) << c.label;
        EXPECT_EQ(ans.a.output, nullptr) << c.label;
    }
    // A null place for the answer is refused like the other bad arguments.
    EXPECT_EQ(wyr_ipc_call(root_str().c_str(), "probe", IPC_REQ_STATUS, 0, nullptr, 0, 1000, nullptr), -1);
    EXPECT_EQ(probe().count(), 0u);
}

TEST_F(IpcEndpointTest, EndpointErrorsComeAsAnswers) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    ASSERT_EQ(register_handler("status_only", &kStatusOnlyOps), 0);
    struct Case {
        const char *label;
        const char *handler;
        uint32_t kind;
        int status;
        std::string text;
    } cases[] = {
        {"unknown handler", "nosuch", IPC_REQ_STATUS, WYR_IPC_ST_NO_HANDLER, "no handler nosuch"},
        {"no run status slot", "status_only", IPC_REQ_RUN_STATUS, WYR_IPC_ST_NO_SLOT,
         "handler status_only has no run status slot"},
        {"no command slot", "status_only", IPC_REQ_COMMAND, WYR_IPC_ST_NO_SLOT,
         "handler status_only has no command slot"},
    };
    for (const Case &c : cases) {
        Answer ans;
        // The call itself returns 0, since an answer did arrive. What went wrong is told by the
        // answer's status and text, so a caller has to check both.
        ASSERT_EQ(call(c.handler, c.kind, 0, nullptr, 0, &ans.a), 0) << c.label;
        EXPECT_EQ(ans.a.status, c.status) << c.label;
        EXPECT_EQ(ans.text(), c.text) << c.label;
        // These requests never get as far as a handler, and their answers carry 0 as the request
        // number.
        EXPECT_EQ(ans.a.req_id, 0u) << c.label;
    }
    EXPECT_EQ(probe().count(), 0u);
}

TEST_F(IpcEndpointTest, NoAgentRunning) {
    Answer ans;
    // Nothing has been registered or started in this test, so there is no endpoint to connect to.
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &ans.a), -2) << "no socket file";
    EXPECT_EQ(wyr_ipc_call((root_ / "missing").string().c_str(), "probe", IPC_REQ_STATUS, 0, nullptr, 0, 1000,
                           &ans.a),
              -2);
}

TEST_F(IpcEndpointTest, OnlyTheFirstAnswerIsSent) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Answer ans;
    ASSERT_EQ(call("probe", IPC_REQ_COMMAND, kCmdDoubleAnswer, nullptr, 0, &ans.a), 0);
    EXPECT_EQ(ans.a.status, WYR_IPC_ST_ANSWERED);
    // Code 3 and the text "first" come from the one accepted answer. The handler's later attempt
    // must not replace or extend them.
    EXPECT_EQ(ans.a.code, 3);
    EXPECT_EQ(ans.text(), "first");
    // wrong id, wrong kind, null, foreign pointer, the answer, the second answer. The client may have its
    // answer before the handler has noted the last two results.
    ASSERT_TRUE(probe().wait_answer_results(6));
    EXPECT_EQ(probe().answer_results(), (std::vector<int>{-1, -1, -1, -1, 0, -1}));

    // After its handler returned, a request is no longer answerable.
    void *req = nullptr;
    uint64_t id = 0;
    probe().last_request(&req, &id);
    EXPECT_EQ(wyr_ipc_response(req, id, IPC_REQ_COMMAND, 0, "late", 4), -1);
    EXPECT_EQ(wyr_ipc_response(req, id, IPC_REQ_COMMAND, 0, nullptr, 1), -1);
}

TEST_F(IpcEndpointTest, AnswerToARequesterThatLeftIsMinusTwo) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Answer ans;
    // The client gives up while the handler is held, and closes its end.
    EXPECT_EQ(call("probe", IPC_REQ_COMMAND, kCmdAnswerLater, nullptr, 0, &ans.a, 300), -4);
    // The client's 300 ms can run out whatever the handler is doing, so the test makes sure the
    // handler was entered before it opens the gate.
    ASSERT_TRUE(probe().wait_entered(1));
    probe().open_gate();
    ASSERT_TRUE(probe().wait_answer_results(1));
    EXPECT_EQ(probe().answer_results()[0], -2);
}

TEST_F(IpcEndpointTest, ConcurrentClientsEachGetTheirOwnAnswer) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    constexpr int kThreads = 8;
    constexpr int kRequests = 50;
    // Client threads only count mismatches, and the main thread checks the total after the joins.
    // The counter is atomic because all eight threads may raise it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // captures may be references, as every thread is joined before they go out of scope.
        clients.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                Answer ans;
                // Each thread sends a status request for i = 0, 5, 10 and so on, which makes 10 of
                // its 50 requests. The other 40 are echo commands.
                if (i % 5 == 0) {
                    int rc = call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &ans.a);
                    if (rc != 0 || ans.a.code != kStatusCode || ans.text() != kStatusText ||
                        ans.output() != "req " + std::to_string(ans.a.req_id) + "\n") {
                        ++wrong;
                    }
                } else {
                    // Thread and request number make each message unique, such as "t3-17", so an
                    // answer delivered to the wrong client shows up as a mismatch.
                    const std::string msg = "t" + std::to_string(t) + "-" + std::to_string(i);
                    int rc = call("probe", IPC_REQ_COMMAND, kCmdEcho, msg.data(),
                                  static_cast<uint32_t>(msg.size()), &ans.a);
                    if (rc != 0 || ans.a.status != 0 || ans.output() != msg || ans.a.text_len != 0) ++wrong;
                }
            }
        });
    }
    for (std::thread &c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);

    std::vector<Call> calls = probe().calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kRequests));
    std::set<uint64_t> ids;
    std::set<std::string> echoed;
    for (const Call &c : calls) {
        ids.insert(c.req_id);
        if (c.kind == IPC_REQ_COMMAND) echoed.insert(c.msg);
    }
    EXPECT_EQ(ids.size(), calls.size()) << "request numbers must be unique";
    // Four in five of the 400 requests are commands, so 320 different messages must have arrived.
    // A lost or mixed-up message would make the set smaller.
    EXPECT_EQ(echoed.size(), static_cast<size_t>(kThreads * kRequests * 4 / 5));
}

TEST_F(IpcEndpointTest, SeventeenthConcurrentRequestIsBusy) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    constexpr int kMax = 16;
    std::vector<std::thread> held;
    std::atomic<int> done_ok{0};
    for (int i = 0; i < kMax; ++i) {
        held.emplace_back([&] {
            Answer ans;
            if (call("probe", IPC_REQ_COMMAND, kCmdBlock, nullptr, 0, &ans.a, 60000) == 0 &&
                ans.a.status == 0) {
                ++done_ok;
            }
        });
    }
    // All 16 must be inside the handler before the next request is sent. Otherwise a place could
    // still be free and that request would be served.
    ASSERT_TRUE(probe().wait_entered(kMax));
    Answer busy;
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &busy.a), 0);
    EXPECT_EQ(busy.a.status, WYR_IPC_ST_BUSY);
    // The gate has to open before the joins, because the held clients return only once their
    // handlers do.
    probe().open_gate();
    for (std::thread &t : held) t.join();
    EXPECT_EQ(done_ok.load(), kMax);
    EXPECT_EQ(probe().count(), static_cast<size_t>(kMax)) << "the busy request reached a handler";
}

TEST_F(IpcEndpointTest, StopWaitsForARunningHandler) {
    // A stop wait of 60 seconds keeps the stop from giving up on the held handler while the test
    // looks at it.
    ipc_endpoint_set_stop_wait_ms(60000);
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Answer held;
    // Starts at a value other than the expected 0, so a result that was never stored fails the
    // check.
    int held_rc = 1;
    std::thread client(
        [&] { held_rc = call("probe", IPC_REQ_COMMAND, kCmdBlock, nullptr, 0, &held.a, 60000); });
    ASSERT_TRUE(probe().wait_entered(1));

    // Atomic, because the main thread reads it while the stopper thread may be writing it.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        ipc_endpoint_stop();
        stopped = true;
    });
    // New connections end as soon as the stop begins, while the handler still runs.
    ASSERT_TRUE(wait_until_gone(endpoint_file()));
    Answer refused;
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &refused.a), -2);
    EXPECT_FALSE(stopped.load()) << "stop returned while a handler was running";

    // Opening the gate lets the handler finish, which in turn lets both the stop and the client's
    // call return. Joining either thread first would wait on a handler that is still held.
    probe().open_gate();
    stopper.join();
    client.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(held_rc, 0);
    EXPECT_EQ(held.a.status, WYR_IPC_ST_ANSWERED);
    EXPECT_EQ(ipc_endpoint_running(), 0);
}

TEST_F(IpcEndpointTest, StopGivesUpOnAHandlerAfterTheStopWait) {
    // Short enough that the stop runs out of patience while the gate is still closed.
    ipc_endpoint_set_stop_wait_ms(100);
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Answer held;
    int held_rc = 1;
    std::thread client(
        [&] { held_rc = call("probe", IPC_REQ_COMMAND, kCmdBlock, nullptr, 0, &held.a, 60000); });
    ASSERT_TRUE(probe().wait_entered(1));

    ipc_endpoint_stop();  // returns although the handler is held
    // The gate is still closed, so the stop cannot have returned because the handler finished.
    EXPECT_FALSE(probe().gate_open());
    EXPECT_EQ(ipc_endpoint_running(), 0);
    EXPECT_FALSE(std::filesystem::exists(endpoint_file()));

    // The handler finishes on its own thread and its requester still gets the answer.
    probe().open_gate();
    client.join();
    EXPECT_EQ(held_rc, 0);
    EXPECT_EQ(held.a.status, WYR_IPC_ST_ANSWERED);
}

TEST(IpcStatusOutput, OutsideARequestGoesToTheLog) {
    // With no request being handled on this thread there is no answer to add the output to, and
    // the call still succeeds. %I32u takes a 32-bit unsigned value, hence 5u.
    EXPECT_EQ(status_output("test", "outside %s %I32u", "any request", 5u), 0);
    EXPECT_EQ(status_output(nullptr, "no module"), 0);
    // A missing module name is accepted, but a missing format is refused with -1.
    EXPECT_EQ(status_output("test", nullptr), -1);
}

TEST(IpcAgentStatus, StartsAtZeroAndHoldsWhatWasSet) {
    // The status is shared by the whole process, so this check holds only if nothing set another
    // value earlier in the same run.
    EXPECT_EQ(get_wyr_status(), 0);
    // The setter returns 0 for success and not the previous value: setting 2 after 1 still gives
    // 0. Ending the list with 0 puts the starting value back.
    for (int v : {1, 2, -7, 0}) {
        EXPECT_EQ(set_wyr_status(v), 0);
        EXPECT_EQ(get_wyr_status(), v);
    }
}

}  // namespace
}  // namespace ipc_test
