// The control tool's health verdict on made-up facts: each state gives its exit status and names its
// problem; the metrics are Prometheus text whose samples carry the status's figures.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "health.h"

namespace {

constexpr int64_t kNow = 1800000000000;  // 2027-01-15T08:00:00Z
constexpr int64_t kMinute = 60000;

std::string agent_answer(bool alive = true) {
    return std::string(R"({"version":"3.1.0","pid":4242,"started_time":"2027-01-15T07:00:00.000Z",)") +
           R"("started_timestamp":1799996400000,"uptime_seconds":3600,"modules":[{"name":"host_state",)" +
           R"("limit_seconds":1800,"silent_seconds":)" + (alive ? "12" : "2000") + R"(,"alive":)" +
           (alive ? "true" : "false") + R"(}],"collections":[{"type":"HOST_INFO",)" +
           R"("time":"2027-01-15T07:59:00.000Z","timestamp":1799999940000,"outcome":"ok","level":"full",)" +
           R"("duration_ms":3},{"type":"HOST_SOFTWARE","time":"2027-01-15T07:00:01.000Z",)" +
           R"("timestamp":1799996401000,"outcome":"failed","level":"full","duration_ms":900}]})";
}

// A delivery status as the sender writes it; `extra` members go before the last.
std::string status(const std::string &state, const std::string &extra = "") {
    return R"({"url":"http://127.0.0.1:8123/","state":")" + state + R"(","detail":"",)" +
           R"("queued_envelopes":3,"queued_bytes":900,"last_success_time":"2027-01-15T07:58:00.000Z",)" +
           R"("last_error":"","delivered_envelopes":120,"accepted_envelopes":123,"rejected_envelopes":0,)" +
           R"("dropped_envelopes":1,"hold_dropped_envelopes":2,"held_envelopes":0,)" + extra +
           R"("updated_timestamp":)" + std::to_string(kNow - 5000) + "}";
}

ctl::HealthFacts healthy() {
    ctl::HealthFacts f;
    f.now_ms = kNow;
    f.running = true;
    f.agent = agent_answer();
    f.plugin_loaded = true;
    f.delivery = status("idle", R"("failing_since_timestamp":0,"oldest_queued_timestamp":)" +
                                    std::to_string(kNow - 90000) + ",");
    return f;
}

std::string problems_of(const cJSON *doc) {
    std::string out;
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(doc, "problems");
    for (const cJSON *e = p != nullptr ? p->child : nullptr; e != nullptr; e = e->next)
        out += std::string(e->valuestring) + "|";
    return out;
}

TEST(Health, EachStateGivesItsExitAndNamesItsProblem) {
    struct Case {
        const char *name;
        void (*change)(ctl::HealthFacts &);
        int exit;
        const char *problem;  // a part of the problems' text; "" for none at all
    };
    const Case cases[] = {
        {"healthy", [](ctl::HealthFacts &) {}, 0, ""},
        {"no url", [](ctl::HealthFacts &f) { f.delivery = status("no_url"); }, 1, "no url"},
        {"failing 9 minutes",
         [](ctl::HealthFacts &f) {
             f.delivery =
                 status("retrying", R"("failing_since_timestamp":)" + std::to_string(kNow - 9 * kMinute) +
                                        R"(,"last_error":"HTTP 500",)");
         },
         0, ""},
        {"failing 11 minutes",
         [](ctl::HealthFacts &f) {
             f.delivery = status("retrying",
                                 R"("failing_since_timestamp":)" + std::to_string(kNow - 11 * kMinute) + ",");
         },
         1, "delivery failing for 11 min"},
        {"failing 11 minutes, sending the batch again",
         [](ctl::HealthFacts &f) {
             f.delivery = status("sending",
                                 R"("failing_since_timestamp":)" + std::to_string(kNow - 11 * kMinute) + ",");
         },
         1, "delivery failing for 11 min"},
        {"sending, no mark", [](ctl::HealthFacts &f) { f.delivery = status("sending"); }, 0, ""},
        {"failing, no mark: the last success counts",
         [](ctl::HealthFacts &f) {
             f.delivery = status("transport_error");
             f.delivery.replace(f.delivery.find("07:58:00"), 8, "06:00:00");
         },
         1, "delivery failing for 2 h 0 min (transport_error)"},
        {"store failing",
         [](ctl::HealthFacts &f) {
             f.plugin_warnings = {
                 "sequence store failing since 2027-01-15T07:30:00.000Z (4 failed stores): x"};
         },
         1, "sequence store failing since 2027-01-15T07:30:00.000Z"},
        {"rejected", [](ctl::HealthFacts &f) { f.rejected_files = 2, f.rejected_lines = 7; }, 1,
         "rejected/ holds 2 files (7 envelopes)"},
        {"plug-in not loaded",
         [](ctl::HealthFacts &f) {
             f.plugin_loaded = false;
             f.plugin_problem = "the plug-in is not loaded (no handler host_hdl)";
         },
         1, "the plug-in is not loaded"},
        {"plug-in silent", [](ctl::HealthFacts &f) { f.agent = agent_answer(false); }, 1,
         "has not reported for 33 min 20 s (limit 1800 s)"},
        {"sender stuck",
         [](ctl::HealthFacts &f) {
             f.delivery.replace(f.delivery.find(std::to_string(kNow - 5000)), 13,
                                std::to_string(kNow - kMinute));
         },
         1, "not been updated for 1 min 0 s"},
        {"disk full", [](ctl::HealthFacts &f) { f.disk_refusal = "full"; }, 1, "the outbox's disk is full"},
        {"no status while running",
         [](ctl::HealthFacts &f) {
             f.delivery.clear();
             f.delivery_missing = "the upload plug-in has not written its status yet";
         },
         1, "no delivery status"},
        {"not running",
         [](ctl::HealthFacts &f) {
             f.running = false;
             f.agent.clear();
             f.plugin_loaded = false;
         },
         2, "the agent is not running"},
        {"not running, status cut short",
         [](ctl::HealthFacts &f) {
             f.running = false;
             f.delivery = "{\"state\": \"retr";
         },
         2, "the agent is not running"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctl::HealthFacts f = healthy();
        c.change(f);
        const nox::json_ptr doc = ctl::assess_health(f);
        ASSERT_TRUE(doc);
        const cJSON *exit = cJSON_GetObjectItemCaseSensitive(doc.get(), "exit");
        ASSERT_TRUE(cJSON_IsNumber(exit));
        EXPECT_EQ(exit->valueint, c.exit);
        const std::string problems = problems_of(doc.get());
        if (*c.problem == '\0') {
            EXPECT_EQ(problems, "");
        } else {
            EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        }
        const std::string screen = ctl::health_screen(doc.get());
        const char *verdict = c.exit == 0 ? ": healthy\n" : c.exit == 1 ? ": degraded\n" : ": not running\n";
        EXPECT_NE(screen.find(verdict), std::string::npos) << screen;
        EXPECT_NE(screen.find(c.problem), std::string::npos) << screen;
    }
}

TEST(Health, ScreenShowsTheFigures) {
    ctl::HealthFacts f = healthy();
    const std::string screen = ctl::health_screen(ctl::assess_health(f).get());
    for (const char *part : {"host-state-agent 3.1.0: healthy", "running, pid 4242, up 1 h 0 min",
                             "plug-in     alive (reported 12 s ago, limit 1800 s)", "sequence    stored",
                             "queued         3 envelopes, 900 bytes, the oldest sent 1 min 30 s ago",
                             "last success   2027-01-15T07:58:00.000Z", "rejected    none",
                             "HOST_SOFTWARE          2027-01-15T07:00:01.000Z full   failed"}) {
        EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
    }
}

TEST(Health, MetricsAreWellFormedAndCarryTheFigures) {
    ctl::HealthFacts f = healthy();
    f.rejected_files = 1;
    const std::string text = ctl::health_metrics(ctl::assess_health(f).get());
    const std::regex sample(R"(^[a-z_]+(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? -?[0-9]+$)");
    std::istringstream in(text);
    std::string line, last_type;
    int samples = 0;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            last_type = line;
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, sample)) << line;
        samples++;
    }
    EXPECT_GT(samples, 10);
    for (const char *want :
         {"host_state_up 1\n", "host_state_health 1\n", "host_state_info{version=\"3.1.0\"} 1\n",
          "host_state_envelopes_sent_total 123\n", "host_state_envelopes_delivered_total 120\n",
          "host_state_envelopes_dropped_total 3\n", "host_state_queue_envelopes 3\n",
          "host_state_oldest_queued_age_seconds 90\n", "host_state_last_success_time_seconds 1799999880\n",
          "host_state_rejected_files 1\n",
          "host_state_last_collection_time_seconds{type=\"HOST_INFO\"} 1799999940\n",
          "host_state_last_collection_failed{type=\"HOST_SOFTWARE\"} 1\n",
          "# TYPE host_state_envelopes_delivered_total counter\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want;
    }
    // Not running: the agent's own figures are gone, the status file's stay.
    f.running = false;
    f.agent.clear();
    const std::string down = ctl::health_metrics(ctl::assess_health(f).get());
    EXPECT_NE(down.find("host_state_up 0\n"), std::string::npos);
    EXPECT_NE(down.find("host_state_health 2\n"), std::string::npos);
    EXPECT_NE(down.find("host_state_envelopes_delivered_total 120\n"), std::string::npos);
}

}  // namespace
