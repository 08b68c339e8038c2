/* A long run of short connections: 16 clients, each making one connection after another (a status
 * request, which its handler answers, then a command, which the endpoint answers for the handler), as
 * fast as they can. Every request is answered exactly once, with its own answer: no connection is left
 * waiting for a wake-up the endpoint does not see (a handler place freeing, a listener to try again, a
 * finished read). The count is smaller where every call costs many times more (sanitizers, Wine);
 * NOX_IPC_STRESS_CONNECTIONS sets it for a longer run by hand. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_runtime.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kConnections = 8000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kConnections = 40000;
#elif defined(_WIN32)
constexpr int kConnections = 8000;  // Wine: about 600 connections a second
#else
constexpr int kConnections = 200000;
#endif
constexpr int kClients = 16;
// Only reached when a request is never answered: then the call ends with -4 and the test says so.
constexpr int kCallBoundMs = 30000;

std::atomic<uint64_t> g_handled{0};

int stress_status(void *req, uint64_t id, uint32_t kind) {
    g_handled.fetch_add(1);
    return wyr_ipc_response(req, id, kind, 11, "stress", 6);
}

// Returns without answering: the endpoint's own "done" answer goes back.
void stress_command(void *, uint64_t, int32_t, const char *, uint32_t) {
    g_handled.fetch_add(1);
}

const ipc_handler_ops kStressOps = {stress_status, nullptr, nullptr, stress_command};

int connections() {
    const char *v = std::getenv("NOX_IPC_STRESS_CONNECTIONS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n >= kClients ? n : kConnections;
}

struct ClientTally {
    int answered = 0;
    std::vector<std::string> faults;  // the first few calls that went wrong
    std::vector<uint64_t> ids;
};

void run_client(const std::string &root, int calls, int client, ClientTally *t) {
    t->ids.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const bool command = (i % 2) == 1;
        wyr_ipc_answer a{};
        const int rc = wyr_ipc_call(root.c_str(), "stress", command ? IPC_REQ_COMMAND : IPC_REQ_STATUS, 1,
                                    command ? "x" : nullptr, command ? 1 : 0, kCallBoundMs, &a);
        const std::string text(a.text ? a.text : "", a.text_len);
        const bool ok = rc == 0 && a.status == WYR_IPC_ST_ANSWERED && a.req_id != 0 &&
                        (command ? a.code == 0 && text.empty() : a.code == 11 && text == "stress");
        if (ok) {
            ++t->answered;
            t->ids.push_back(a.req_id);
        } else if (t->faults.size() < 5) {
            t->faults.push_back("client " + std::to_string(client) + " call " + std::to_string(i) +
                                ": result " + std::to_string(rc) + ", status " + std::to_string(a.status) +
                                ", text \"" + text + "\"");
        }
        wyr_ipc_answer_free(&a);
    }
}

using IpcStressTest = IpcTest;

TEST_F(IpcStressTest, ShortConnectionsFromSixteenClientsAreEachAnsweredOnce) {
    g_handled = 0;
    ASSERT_EQ(register_handler("stress", &kStressOps), 0);
    const int per_client = connections() / kClients;
    const int total = per_client * kClients;
    std::vector<ClientTally> tallies(kClients);
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back(run_client, root_str(), per_client, c, &tallies[static_cast<size_t>(c)]);
    for (std::thread &t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int answered = 0;
    std::set<uint64_t> ids;
    for (const ClientTally &t : tallies) {
        answered += t.answered;
        ids.insert(t.ids.begin(), t.ids.end());
        for (const std::string &f : t.faults) ADD_FAILURE() << f;
    }
    std::printf("%d short connections from %d clients: %d answered in %.1f s (%.0f a second)\n", total,
                kClients, answered, seconds, total / seconds);
    EXPECT_EQ(answered, total);
    EXPECT_EQ(ids.size(), static_cast<size_t>(answered)) << "an answer came back to more than one request";
    EXPECT_EQ(g_handled.load(), static_cast<uint64_t>(total)) << "requests reached a handler other than once";
}

}  // namespace
}  // namespace ipc_test
