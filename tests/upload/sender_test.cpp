// The upload plug-in's outbox and sender against a scripted transport and a manual clock, on a real
// outbox folder in a temporary agent root: batches in order with the position moved only on 2xx, back-off
// and Retry-After, rejected batches kept whole, bad settings holding delivery back, the spool cap, the
// position across restarts and crash leftovers, and the status file.

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "json_ptr.h"
#include "outbox.h"
#include "outbox_os.h"
#include "sender.h"

namespace {

namespace fs = std::filesystem;
using upload::PostResult;

class ManualClock : public upload::Clock {
  public:
    int64_t monotonic_ms() override { return now; }
    int64_t wall_ms() override { return wall_base + now; }
    uint64_t random() override { return draw; }
    int64_t now = 1000000;
    int64_t wall_base = 1798000000000;  // 2026-12-23
    uint64_t draw = 0;
};

PostResult answer(long status, const std::string &retry_after = "", const std::string &body = "") {
    PostResult r;
    r.kind = PostResult::Kind::kAnswered;
    r.status = status;
    r.retry_after = retry_after;
    r.body_head = body;
    return r;
}

PostResult broken(PostResult::Kind kind, const std::string &error) {
    PostResult r;
    r.kind = kind;
    r.error = error;
    return r;
}

// Answers from a script (200 once it runs out) and keeps every body it was given.
struct Script {
    std::deque<PostResult> answers;
    std::vector<std::string> bodies;
    int transports_made = 0;
};

class ScriptedTransport : public upload::Transport {
  public:
    explicit ScriptedTransport(Script *s) : s_(s) {}
    PostResult post(const std::string &body) override {
        s_->bodies.push_back(body);
        if (s_->answers.empty()) return answer(200);
        PostResult r = s_->answers.front();
        s_->answers.pop_front();
        return r;
    }

  private:
    Script *s_;
};

std::string envelope(int seq, size_t pad = 20) {
    return "{\"host_uuid\":\"7\",\"seq_id\":\"" + std::to_string(seq) +
           "\",\"send_time\":\"t\",\"message\":\"" + std::string(pad, 'x') + "\"}";
}

class SenderTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_.path() / "etc"); }

    void settings(const std::string &text) { bt::write_file(root_.path() / "etc" / "upload.conf", text); }

    std::unique_ptr<upload::Sender> make_sender() {
        upload::SenderDeps d;
        d.outbox = outbox_.get();
        d.clock = &clock_;
        d.transport = [this](const upload::Settings &, std::string *) {
            script_.transports_made++;
            return std::unique_ptr<upload::Transport>(new ScriptedTransport(&script_));
        };
        d.read_file = upload::read_small_file;
        const std::string root = bt::utf8(root_.path());
        d.root = [root] { return root; };
        return std::unique_ptr<upload::Sender>(new upload::Sender(std::move(d)));
    }

    void append(int seq, size_t pad = 20) {
        const std::string e = envelope(seq, pad);
        int err = 0;
        std::string why;
        ASSERT_EQ(
            outbox_->append(bt::utf8(root_.path()), e.data(), static_cast<uint32_t>(e.size()), &err, &why), 0)
            << why;
    }

    // Steps until the sender wants to wait (or n steps), as the thread would without the waits.
    int64_t run(upload::Sender &s, int n = 100) {
        int64_t wait = 0;
        for (int i = 0; i < n && wait == 0; i++) wait = s.step();
        return wait;
    }

    std::string position() { return bt::read_file(root_.outbox_dir() / "position"); }

    nox::json_ptr status() {
        const std::string text = bt::read_file(root_.outbox_dir() / "delivery.json");
        return nox::json_ptr(cJSON_Parse(text.c_str()));
    }
    std::string status_text(const char *name) {
        nox::json_ptr j = status();
        const cJSON *v = j ? cJSON_GetObjectItem(j.get(), name) : nullptr;
        return v != nullptr && cJSON_IsString(v) ? v->valuestring : "<none>";
    }
    double status_number(const char *name) {
        nox::json_ptr j = status();
        const cJSON *v = j ? cJSON_GetObjectItem(j.get(), name) : nullptr;
        return v != nullptr && cJSON_IsNumber(v) ? v->valuedouble : -1;
    }

    bt::LogCapture log_;
    bt::TempRoot root_;
    ManualClock clock_;
    Script script_;
    std::unique_ptr<upload::Outbox> outbox_{new upload::Outbox};
};

using upload::Sender;

TEST(Backoff, ExponentialWithFullJitterFromOneSecondToFiveMinutes) {
    const struct {
        int attempt;
        uint64_t draw;
        int64_t wait;
    } cases[] = {
        {1, 0, 1000},       {1, 999999, 1000},    {2, 0, 1000},        {2, 1000, 2000},
        {2, 1001, 1000},    {3, 3000, 4000},      {9, 255000, 256000}, {10, 299000, 300000},
        {10, 299001, 1000}, {40, 299000, 300000}, {0, 5, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("attempt " + std::to_string(c.attempt) + " draw " + std::to_string(c.draw));
        EXPECT_EQ(Sender::backoff_ms(c.attempt, c.draw), c.wait);
    }
    for (uint64_t r = 0; r < 5000; r += 7) {
        const int64_t w = Sender::backoff_ms(12, r * 104729);
        EXPECT_GE(w, upload::kBackoffMinMs);
        EXPECT_LE(w, upload::kBackoffMaxMs);
    }
}

TEST(Backoff, RetryAfterSecondsOrDate) {
    const int64_t now = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        const char *value;
        int64_t ms;
    } cases[] = {
        {"", -1},
        {"0", 0},
        {"7", 7000},
        {"3600", 3600000},
        {"86400", upload::kRetryAfterMaxMs},
        {"99999999999999", upload::kRetryAfterMaxMs},
        {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},
        {"Sun, 06 Nov 1994 08:49:00 GMT", 0},
        {"Mon, 07 Nov 1994 08:49:37 GMT", upload::kRetryAfterMaxMs},
        {"soon", -1},
        {"-5", -1},
        {"Sun, 06 Nov 1994 08:49:47 CET", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Sender::retry_after_ms(c.value, now), c.ms);
    }
}

TEST_F(SenderTest, BatchesInOrderAndThePositionMovesOnlyOnSuccess) {
    settings("url = http://127.0.0.1:9/ingest\nbatch_max_envelopes = 2\n");
    for (int i = 1; i <= 5; i++) append(i);
    script_.answers = {answer(200), answer(503), answer(200), answer(204)};
    auto s = make_sender();

    EXPECT_EQ(run(*s), 1000);  // the 503: the first back-off is exactly 1 s
    ASSERT_EQ(script_.bodies.size(), 2u);
    EXPECT_EQ(script_.bodies[0], envelope(1) + "\n" + envelope(2) + "\n");
    EXPECT_EQ(script_.bodies[1], envelope(3) + "\n" + envelope(4) + "\n");
    const std::string after_first =
        bt::kFirstSegment + std::string(" ") + std::to_string(script_.bodies[0].size()) + "\n";
    EXPECT_EQ(position(), after_first);
    EXPECT_EQ(s->state(), "retrying");
    EXPECT_EQ(status_text("state"), "retrying");
    EXPECT_EQ(status_text("last_error"), "HTTP 503");

    // Nothing goes before the back-off is over.
    clock_.now += 999;
    EXPECT_EQ(s->step(), 1);
    EXPECT_EQ(script_.bodies.size(), 2u);
    clock_.now += 1;
    run(*s);
    ASSERT_EQ(script_.bodies.size(), 4u);
    EXPECT_EQ(script_.bodies[2], script_.bodies[1]);  // the same batch again
    EXPECT_EQ(script_.bodies[3], envelope(5) + "\n");
    EXPECT_EQ(s->attempts(), 0);
    EXPECT_EQ(s->state(), "idle");
    EXPECT_EQ(status_number("delivered_envelopes"), 5);
    EXPECT_EQ(status_number("queued_envelopes"), 0);
    EXPECT_EQ(script_.transports_made, 1);  // one transport (one connection) for every batch
    EXPECT_EQ(log_.count("LOG_INFO",
                         "upload: delivery to http://127.0.0.1:9/ingest works again after 1 failed attempts",
                         "sender.cpp"),
              1);
}

TEST_F(SenderTest, FailuresBackOffMoreEachTimeHonourRetryAfterAndResetOnSuccess) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    script_.answers = {broken(PostResult::Kind::kConnect, "refused"),
                       broken(PostResult::Kind::kTimeout, "slow"),
                       broken(PostResult::Kind::kTls, "bad cert"),
                       answer(429, "30"),
                       answer(500),
                       answer(408),
                       answer(200)};
    clock_.draw = ~uint64_t{0};  // the longest draw of each step
    auto s = make_sender();
    std::vector<int64_t> waits;
    for (int i = 0; i < 6; i++) {
        run(*s);
        waits.push_back(s->next_attempt_ms() - clock_.now);
        clock_.now = s->next_attempt_ms();
    }
    run(*s);
    EXPECT_EQ(script_.bodies.size(), 7u);
    // ceilings 1, 2, 4 s; the 429 asks for 30 s, above its 8 s ceiling; then 16 and 32 s.
    const uint64_t d = ~uint64_t{0};
    EXPECT_EQ(waits, (std::vector<int64_t>{Sender::backoff_ms(1, d), Sender::backoff_ms(2, d),
                                           Sender::backoff_ms(3, d), 30000, Sender::backoff_ms(5, d),
                                           Sender::backoff_ms(6, d)}));
    EXPECT_EQ(s->attempts(), 0);
    EXPECT_EQ(status_number("delivered_envelopes"), 1);
    // One log line per distinct failure, with what failed.
    EXPECT_EQ(
        log_.count("LOG_ERR",
                   "upload: a batch of 1 envelopes to http://127.0.0.1:9/ failed: TLS failure: bad cert; "
                   "attempt 3, next in " +
                       std::to_string(Sender::backoff_ms(3, d)) + " ms",
                   "sender.cpp"),
        1);
}

TEST_F(SenderTest, OtherClientErrorsPutTheBatchAsideAndDeliveryGoesOn) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 2\n");
    for (int i = 1; i <= 3; i++) append(i);
    script_.answers = {answer(400, "", "bad batch: line 1\x01 is wrong"), answer(200)};
    auto s = make_sender();
    run(*s);
    ASSERT_EQ(script_.bodies.size(), 2u);
    const fs::path kept =
        root_.outbox_dir() / "rejected" / "segment-00000000000000000001-00000000000000000000.jsonl";
    EXPECT_EQ(bt::read_file(kept), script_.bodies[0]);
    EXPECT_EQ(script_.bodies[1], envelope(3) + "\n");
    EXPECT_EQ(status_number("rejected_envelopes"), 2);
    EXPECT_EQ(status_number("rejected_batches"), 1);
    EXPECT_EQ(status_number("delivered_envelopes"), 1);
    EXPECT_EQ(status_text("last_error"), "HTTP 400: bad batch: line 1. is wrong");
    EXPECT_EQ(log_.count("LOG_ERR",
                         "upload: http://127.0.0.1:9/ refused a batch of 2 envelopes with status 400: \"bad "
                         "batch: line 1. is wrong\"; kept in " +
                             bt::utf8(root_.path()) + "/var/outbox/rejected/" + kept.filename().string(),
                         "sender.cpp"),
              1);
}

TEST_F(SenderTest, BadSettingsHoldDeliveryBackUntilTheFileIsFixed) {
    const struct {
        const char *text;
        const char *said;  // in the log line
    } cases[] = {
        {"url = ftp://example/\n", "url (line 1): is neither an http:// nor an https:// address"},
        {"url = http://u:p@127.0.0.1/\n", "holds a user name or password"},
        {"url = http://127.0.0.1:99999/\n", "has a port that is not a number from 1 to 65535"},
        {"urll = http://127.0.0.1/\n", "urll (line 1): unknown setting"},
        {"url = http://127.0.0.1/\nbatch_max_envelopes = 0\n",
         "batch_max_envelopes (line 2): wants a number"},
        {"url = http://127.0.0.1/\ntimeout_seconds = 1.5\n", "timeout_seconds (line 2): wants whole seconds"},
        {"url = http://127.0.0.1/\nspool_max_bytes = 16M\n", "must be at least twice segment_max_bytes"},
        {"url = http://127.0.0.1/\nca_file = missing.pem\n", "ca_file (line 2): no such file"},
        {"url = http://127.0.0.1/\nurl = http://127.0.0.2/\n", "url (line 2): given twice (first on line 1)"},
        {"url = http://127.0.0.1/\njust words\n", "line 2 is not key = value"},
        {"url = http://127.0.0.1/\ntoken_file = token\n", "token_file (line 2): "},
    };
    bt::write_file(root_.path() / "etc" / "token", "s3cr3t-t0ken\n");
    append(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        bt::LogCapture log;
        settings(c.text);
        clock_.now += upload::kSettingsPollMs;
        auto s = make_sender();
        EXPECT_EQ(run(*s), upload::kSettingsPollMs);
        EXPECT_FALSE(s->settings_ok());
        EXPECT_TRUE(script_.bodies.empty());
        EXPECT_EQ(status_text("state"), "settings_error");
        bool said = false;
        for (const bt::LogLine &l : log.lines("sender.cpp")) {
            said = said || (l.severity == "LOG_ERR" && l.text.find(c.said) != std::string::npos &&
                            l.text.find("delivery waits until the file is fixed") != std::string::npos);
            EXPECT_EQ(l.text.find("s3cr3t"), std::string::npos) << "the token is never logged";
        }
        EXPECT_TRUE(said) << "no LOG_ERR line with '" << c.said << "'";
    }
    // The token over https is fine; over http it is refused above. Fixed: delivery resumes at the next poll.
    auto s = make_sender();
    run(*s);
    settings("url = http://127.0.0.1/\n");
    EXPECT_EQ(run(*s), upload::kSettingsPollMs);
    EXPECT_TRUE(script_.bodies.empty());  // not re-read before the poll is due
    clock_.now += upload::kSettingsPollMs;
    run(*s);
    EXPECT_EQ(script_.bodies, std::vector<std::string>{envelope(1) + "\n"});
    EXPECT_EQ(outbox_->figures().dropped_envelopes, 0u);
}

TEST_F(SenderTest, WithoutAUrlTheOutboxIsKeptAndSaidSoOnce) {
    append(1);
    auto s = make_sender();
    EXPECT_EQ(run(*s), upload::kSettingsPollMs);
    clock_.now += upload::kSettingsPollMs;
    run(*s);
    EXPECT_TRUE(script_.bodies.empty());
    EXPECT_EQ(status_text("state"), "no_url");
    EXPECT_EQ(status_number("queued_envelopes"), 1);
    int said = 0;
    for (const bt::LogLine &l : log_.lines("sender.cpp"))
        said += l.severity == "LOG_INFO" && l.text.find("upload: no url in ") == 0 &&
                l.text.find("is kept for another program to ship") != std::string::npos;
    EXPECT_EQ(said, 1);
}

TEST_F(SenderTest, TheSpoolCapDropsTheOldestWholeSegmentWithItsLine) {
    settings("url = http://127.0.0.1:9/\nsegment_max_bytes = 4K\nspool_max_bytes = 8K\n");
    auto s = make_sender();
    script_.answers = {answer(503)};
    s->step();  // reads the limits; nothing queued yet
    // About 1 KiB each: four to a segment; the ninth needs a third segment and the first goes.
    for (int i = 1; i <= 9; i++) append(i, 950);
    const upload::Figures f = outbox_->figures();
    EXPECT_EQ(f.dropped_segments, 1u);
    EXPECT_EQ(f.dropped_envelopes, 4u);
    EXPECT_EQ(f.queued_envelopes, 5u);
    EXPECT_LE(f.queued_bytes, 8192u);
    EXPECT_FALSE(fs::exists(root_.outbox_dir() / bt::kFirstSegment));
    bool said = false;
    for (const bt::LogLine &l : log_.lines("outbox.cpp"))
        said = said || (l.severity == "LOG_ERR" &&
                        l.text.find("dropped the oldest segment " + std::string(bt::kFirstSegment) +
                                    " with 4 undelivered envelopes, seq_id 1 to 4") != std::string::npos);
    EXPECT_TRUE(said);
    run(*s);
    EXPECT_EQ(status_number("dropped_envelopes"), 4);
    ASSERT_FALSE(script_.bodies.empty());
    EXPECT_EQ(script_.bodies.back().substr(0, envelope(5, 950).size()), envelope(5, 950));
}

// The batch in flight when the cap drops its segment is not sent again, and the position stays right.
TEST_F(SenderTest, ABatchWhoseSegmentWasDroppedIsNotRetried) {
    settings(
        "url = http://127.0.0.1:9/\nsegment_max_bytes = 4K\nspool_max_bytes = 8K\nbatch_max_envelopes = 1\n");
    script_.answers = {answer(503)};
    append(1, 950);
    auto s = make_sender();
    run(*s);
    ASSERT_EQ(script_.bodies.size(), 1u);
    for (int i = 2; i <= 9; i++) append(i, 950);  // drops segment 1 with envelope 1 in it
    clock_.now += upload::kBackoffMaxMs;
    run(*s);
    ASSERT_GE(script_.bodies.size(), 2u);
    EXPECT_EQ(script_.bodies[1], envelope(5, 950) + "\n");
}

TEST_F(SenderTest, ARestartGoesOnFromTheStoredPositionAfterTheEarlierVersionsFile) {
    bt::write_file(root_.outbox_dir() / "envelopes.jsonl", envelope(1) + "\n" + envelope(2) + "\n");
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 1\n");
    append(3);
    append(4);
    {
        auto s = make_sender();
        script_.answers = {answer(200), answer(200), answer(503)};
        run(*s);
    }
    EXPECT_EQ(script_.bodies,
              (std::vector<std::string>{envelope(1) + "\n", envelope(2) + "\n", envelope(3) + "\n"}));
    EXPECT_FALSE(fs::exists(root_.outbox_dir() / "envelopes.jsonl"));  // delivered: deleted
    // A new process: the outbox is read back from disk.
    outbox_.reset(new upload::Outbox);
    script_.bodies.clear();
    clock_.now += upload::kBackoffMaxMs;
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(script_.bodies, (std::vector<std::string>{envelope(3) + "\n", envelope(4) + "\n"}));
    append(5);
    run(*s);
    EXPECT_EQ(script_.bodies.back(), envelope(5) + "\n");
    // The restart wrote into a segment of its own, after the one of the first run.
    EXPECT_TRUE(fs::exists(root_.outbox_dir() / "segment-00000000000000000002.jsonl"));
    EXPECT_FALSE(fs::exists(root_.outbox_dir() / bt::kFirstSegment));
}

TEST_F(SenderTest, CrashLeftoversAreHandledWithoutLosingWholeLines) {
    settings("url = http://127.0.0.1:9/\n");
    // A line cut off by a crash at the end of a closed segment, and a position that makes no sense.
    bt::write_file(root_.outbox_dir() / bt::kFirstSegment,
                   envelope(1) + "\n" + envelope(2) + "\n{\"seq_id\":\"3");
    bt::write_file(root_.outbox_dir() / "segment-00000000000000000002.jsonl", envelope(4) + "\n");
    bt::write_file(root_.outbox_dir() / "position", std::string(bt::kFirstSegment) + " 7\n");
    auto s = make_sender();
    run(*s);
    ASSERT_EQ(script_.bodies.size(), 2u);
    EXPECT_EQ(script_.bodies[0],
              envelope(1) + "\n" + envelope(2) + "\n");  // from the start: 7 is no line start
    EXPECT_EQ(script_.bodies[1], envelope(4) + "\n");
    bool said = false;
    for (const bt::LogLine &l : log_.lines("outbox.cpp"))
        said = said || l.text.find("without a line end (cut off by a crash): skipped") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(SenderTest, AnAnswerThatIsNotHttpLooksLikeAFailure) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    script_.answers = {answer(301), answer(200)};
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(s->state(), "retrying");
    EXPECT_EQ(status_text("last_error"), "HTTP 301 (not accepted: redirects are not followed)");
    EXPECT_EQ(position(), "");
}

TEST_F(SenderTest, StatusSaysStoppedAndKeepsItsCountersAcrossRuns) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    append(2);
    {
        auto s = make_sender();
        run(*s);
        s->stopped();
    }
    EXPECT_EQ(status_text("state"), "stopped");
    EXPECT_EQ(status_number("delivered_envelopes"), 2);
    EXPECT_NE(status_text("updated_time"), "<none>");
    append(3);
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(status_number("delivered_envelopes"), 3);
    EXPECT_EQ(status_text("url"), "http://127.0.0.1:9/");
    EXPECT_EQ(status_text("state"), "idle");
}

}  // namespace

namespace {

// While batches follow each other the position is stored at most every kPositionStoreMs, and at once when
// the queue runs empty; a crash in between sends the unstored batches again, never fewer.
TEST_F(SenderTest, ThePositionIsStoredAtMostEveryFewHundredMillisecondsAndWhenIdle) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 1\n");
    for (int i = 1; i <= 3; i++) append(i);
    const size_t line = envelope(1).size() + 1;
    script_.answers = {answer(200), answer(200), answer(503)};
    auto s = make_sender();
    run(*s);  // 1 and 2 delivered at the same moment, 3 refused
    EXPECT_EQ(position(), std::string(bt::kFirstSegment) + " " + std::to_string(line) + "\n");
    // A new process now would send 2 again: at least once.
    clock_.now += upload::kBackoffMaxMs;
    run(*s);
    EXPECT_EQ(script_.bodies.size(), 4u);
    EXPECT_EQ(s->state(), "idle");
    EXPECT_EQ(position(), std::string(bt::kFirstSegment) + " " + std::to_string(3 * line) + "\n");
}

// The outbox folder removed under a running agent is made again for the next envelope.
TEST_F(SenderTest, AnOutboxFolderRemovedWhileRunningIsMadeAgain) {
    append(1);
    std::error_code ec;
    fs::remove_all(root_.outbox_dir(), ec);  // Windows refuses while the segment is open: nothing goes then
    append(2);
    if (ec) {
        EXPECT_EQ(root_.outbox_lines(), (std::vector<std::string>{envelope(1), envelope(2)}));
    } else {
        EXPECT_EQ(root_.outbox_lines(), std::vector<std::string>{envelope(2)});
    }
}

}  // namespace

namespace {

// Envelopes the plug-in refused (a full disk, a text that is not one line) are counted with the last
// reason where host-state-ctl delivery shows them.
TEST_F(SenderTest, RefusedEnvelopesShowInTheStatusWithTheLastReason) {
    append(1);
    outbox_->note_refusal("cannot append to segment-1 (status -4, error 27)");
    outbox_->note_refusal("an envelope of 3 bytes is not one line of text");
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(status_number("refused_envelopes"), 2);
    EXPECT_EQ(status_text("last_refusal"), "an envelope of 3 bytes is not one line of text");
    EXPECT_EQ(status_text("last_refusal_time").size(), std::string("2026-12-23T00:00:00.000Z").size());
}

}  // namespace
