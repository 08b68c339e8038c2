/* Slow and silent connections starve no one: a good client is answered while a crowd of them is open,
 * a request beyond the busy handlers is answered busy, each crowd connection still ends at its own time
 * limit, and a request that trickles in within its limit is served. The tests hold the endpoint to order
 * and outcome, never to a speed (bench_ipc_crowd has the round trips' goals). The time limit is shortened
 * through the endpoint's setting, so nothing here waits for the default one. */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crowd.h"
#include "ipc_runtime.h"
#include "ipc_test_raw.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

using IpcCrowdTest = IpcTest;

TEST_F(IpcCrowdTest, GoodClientIsAnsweredWhileSlowAndIdleConnectionsAreOpen) {
    CrowdOptions o;
    o.root = root_str();
    o.limit_ms = 4000;  // the good calls take a small part of it, even under Wine
    o.check_busy = true;
    ipc_endpoint_set_read_timeout_ms(o.limit_ms);
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);

    const CrowdFigures f = run_crowd(o);
    const std::string report = crowd_report(o, f);
    std::printf("%s", report.c_str());
    for (const std::string &failure : crowd_failures(o, f)) ADD_FAILURE() << failure << "\n" << report;
    // The good calls and the 16 held commands reached the handler; no part of the crowd did.
    EXPECT_EQ(probe().count(), static_cast<size_t>(o.good_calls + 16));
}

TEST_F(IpcCrowdTest, RequestTricklingInWithinItsLimitIsServed) {
    ipc_endpoint_set_read_timeout_ms(3000);
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Header h;
    h.kind = IPC_REQ_STATUS;
    const std::string request = h.bytes();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 3; ++i) {
        conns.push_back(open_raw(root_str()));
        ASSERT_TRUE(conns.back());
    }
    for (char byte : request) {
        for (auto &c : conns) ASSERT_TRUE(c->send(std::string(1, byte)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &c : conns) {
        const RawAnswer a = c->read_answer();
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
        EXPECT_EQ(a.text, kStatusText);
    }
    EXPECT_EQ(probe().count(), 3u);
}

TEST_F(IpcCrowdTest, ConnectionsOverTheLimitMakeRoomByEndingTheOldest) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    constexpr int kPendingLimit = 256;
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < kPendingLimit; ++i) {
        idle.push_back(open_raw(root_str()));
        ASSERT_TRUE(idle.back()) << "connection " << i;
    }
    // The endpoint takes the connections in order: once a call is answered, all of them are being read.
    wyr_ipc_answer a{};
    ASSERT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&a);
    // It did not wait for the crowd's time limit: all but the oldest still wait for their answers.
    int answered = 0;
    for (size_t i = 1; i < idle.size(); ++i) answered += idle[i]->answer_arrived() ? 1 : 0;
    EXPECT_EQ(answered, 0) << "the good client waited for the crowd";

    // The good call took the oldest connection's place, which was answered busy at once.
    const RawAnswer oldest = idle.front()->read_answer();
    ASSERT_TRUE(oldest.got);
    EXPECT_EQ(oldest.status, WYR_IPC_ST_BUSY);
    EXPECT_EQ(oldest.text, "busy: 256 connections are delivering requests");
    EXPECT_TRUE(idle.front()->answer_arrived()) << "a connection the endpoint closed shows no answer";
    EXPECT_EQ(probe().count(), 1u);
}

}  // namespace
}  // namespace ipc_test
