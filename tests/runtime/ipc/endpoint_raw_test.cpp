/* The endpoint and the client seen through raw connections: malformed and cut-off requests, the read
 * timeout, a request being read at stop, and what the client makes of the answers a fake endpoint sends. */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ipc_runtime.h"
#include "ipc_test_raw.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

using IpcRawEndpointTest = IpcTest;

TEST_F(IpcRawEndpointTest, MalformedRequestsNeverReachAHandler) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    {
        // The same encoding, well formed, is served: every case below differs from it by its defect only.
        std::unique_ptr<RawConn> conn = open_raw(root_str());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Header().bytes()));
        RawAnswer a = conn->read_answer();
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
        ASSERT_EQ(probe().count(), 1u);
        probe().reset();
    }
    struct Case {
        const char *label;
        Header h;
        std::string body;     // sent after the header
        size_t header_bytes;  // how much of the header is sent
        bool close_write;     // half-close after sending, so only the answer can come back
        int status;
    };
    auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    const size_t full = WYR_IPC_REQUEST_HEADER_SIZE;
    const Case cases[] = {
        {"bad magic", with([](Header &h) { h.magic = 0x12345678; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"bad version", with([](Header &h) { h.version = 2; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"reserved set", with([](Header &h) { h.reserved = 1; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"kind 0", with([](Header &h) { h.kind = 0; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"kind 3", with([](Header &h) { h.kind = 3; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"kind 8", with([](Header &h) { h.kind = 8; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"unknown flag", with([](Header &h) { h.flags = 2; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"length without flag", with([](Header &h) { h.len = 4; }), "abcd", full, false,
         WYR_IPC_ST_BAD_REQUEST},
        {"length over 64 KiB", with([](Header &h) { h.flags = 1, h.len = WYR_IPC_MAX_MESSAGE + 1; }), "",
         full, false, WYR_IPC_ST_BAD_REQUEST},
        {"empty name", with([](Header &h) { h.name.assign(32, '\0'); }), "", full, false,
         WYR_IPC_ST_BAD_REQUEST},
        {"name without terminator", with([](Header &h) { h.name.assign(32, 'p'); }), "", full, false,
         WYR_IPC_ST_BAD_REQUEST},
        {"half a header", Header(), "", full / 2, true, WYR_IPC_ST_TRUNCATED},
        {"message cut short", with([](Header &h) { h.flags = 1, h.len = 100; }), "only ten b", full, true,
         WYR_IPC_ST_TRUNCATED},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RawConn> conn = open_raw(root_str());
        ASSERT_TRUE(conn) << c.label;
        ASSERT_TRUE(conn->send(c.h.bytes().substr(0, c.header_bytes) + c.body)) << c.label;
        // Without a half-close (Windows pipes) a cut-off request cannot be answered; the test below covers
        // such requests there.
        if (c.close_write && !conn->close_write()) continue;
        RawAnswer a = conn->read_answer();
        ASSERT_TRUE(a.got) << c.label;
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_FALSE(a.text.empty()) << c.label;
    }
    EXPECT_EQ(probe().count(), 0u);
}

TEST_F(IpcRawEndpointTest, ConnectionClosedInsideTheHeaderLeavesTheEndpointServing) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<RawConn> conn = open_raw(root_str());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Header().bytes().substr(0, WYR_IPC_REQUEST_HEADER_SIZE / 2)));
    }
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&a);
    EXPECT_EQ(probe().count(), 1u) << "only the whole request reaches the handler";
}

TEST_F(IpcRawEndpointTest, RequestNotSentInTimeIsAnsweredWithTimeout) {
    ipc_endpoint_set_read_timeout_ms(100);
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    struct Case {
        const char *label;
        size_t header_bytes;
    } cases[] = {{"nothing sent", 0}, {"part of the header", 10}};
    for (const Case &c : cases) {
        std::unique_ptr<RawConn> conn = open_raw(root_str());
        ASSERT_TRUE(conn) << c.label;
        ASSERT_TRUE(conn->send(Header().bytes().substr(0, c.header_bytes))) << c.label;
        RawAnswer a = conn->read_answer();  // the connection stays open: only the endpoint's timeout ends it
        ASSERT_TRUE(a.got) << c.label;
        EXPECT_EQ(a.status, WYR_IPC_ST_TIMEOUT) << c.label;
    }
    EXPECT_EQ(probe().count(), 0u);
}

TEST_F(IpcRawEndpointTest, RequestBeingReadAtStopIsAnsweredWithStopping) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    std::unique_ptr<RawConn> conn = open_raw(root_str());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(Header().bytes().substr(0, 10)));
    // Connections are accepted in order: once this call is served, the one above is being read.
    wyr_ipc_answer a{};
    ASSERT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    wyr_ipc_answer_free(&a);

    ipc_endpoint_stop();
    RawAnswer r = conn->read_answer();
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, WYR_IPC_ST_STOPPING);
    EXPECT_EQ(probe().count(), 1u);
}

TEST_F(IpcRawEndpointTest, ClientJudgesWhatTheEndpointSends) {
    // A fake endpoint in the agent's place sends each reply, then hangs up.
    const std::string why = "refused: peer uid 1 is not allowed";
    struct Case {
        const char *label;
        std::string reply;
        int rc;
    } cases[] = {
        {"a refusal", answer_bytes(WYR_IPC_ANSWER_MAGIC, WYR_IPC_ST_REFUSED, 0, why.size(), why), -3},
        {"an error answer", answer_bytes(WYR_IPC_ANSWER_MAGIC, WYR_IPC_ST_BUSY, 0, 4, "busy"), 0},
        {"bad magic", answer_bytes(0x11223344, 0, 0, 0, ""), -5},
        {"lengths over 16 MiB", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, WYR_IPC_MAX_ANSWER, 1, ""), -5},
        {"lengths that overflow 32 bits", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, 0xFFFFFFFFu, 2, ""), -5},
        {"answer cut short", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, 10, 10, "12345"), -5},
        {"half a header", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, 0, 0, "").substr(0, 9), -5},
        {"nothing, then close", "", -5},
    };
    std::unique_ptr<FakeEndpoint> fake = open_fake_endpoint(root_str());
    ASSERT_TRUE(fake);
    for (const Case &c : cases) {
        std::thread server([&] {
            std::unique_ptr<RawConn> conn = fake->accept();
            if (!conn) return;
            (void)conn->read_some(WYR_IPC_REQUEST_HEADER_SIZE, 5000);
            conn->send(c.reply);
        });
        wyr_ipc_answer a{};
        EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a, 10000), c.rc) << c.label;
        if (c.rc == -3) {
            EXPECT_EQ(std::string(a.text ? a.text : "", a.text_len), why) << c.label;
        }
        if (c.rc == -5) {
            EXPECT_EQ(a.text, nullptr) << c.label;
        }
        wyr_ipc_answer_free(&a);
        server.join();
    }
    // An endpoint that accepts but never answers: the client's own timeout ends the call.
    std::thread silent([&] {
        std::unique_ptr<RawConn> conn = fake->accept();
        if (conn) (void)conn->read_some(256, 10000);  // until the client hangs up
    });
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a, 200), -4);
    silent.join();
}

}  // namespace
}  // namespace ipc_test
