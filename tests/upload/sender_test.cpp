// The upload plug-in's outbox and sender against a scripted transport and a manual clock, on a real
// outbox folder in a temporary agent root: batches in order with the position moved only on 2xx, back-off
// and Retry-After, rejected batches kept whole, bad settings holding delivery back, the spool cap, the
// position across restarts and crash leftovers, and the status file.

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "bridge_test_support.h"
#include "json_ptr.h"
#include "outbox.h"
#include "outbox_os.h"
#include "secret_file.h"
#include "sender.h"

namespace upload {
// States by the names the status file gives them, in test messages.
void PrintTo(DeliveryState state, std::ostream *os) {
    *os << state_name(state);
}
}  // namespace upload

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
    std::vector<int64_t> times;  // of each post, by the manual clock
    int transports_made = 0;
    std::string token;  // of the settings the last transport was made with
    // Answers each body once `answers` ran out (200 without it).
    std::function<PostResult(const std::string &body)> judge;
    // The url of the transport each body went to, and an answer by url (before `answers` and `judge`).
    std::vector<std::string> urls;
    std::function<PostResult(const std::string &url)> judge_url;
    const int64_t *now = nullptr;
};

class ScriptedTransport : public upload::Transport {
  public:
    ScriptedTransport(Script *s, const std::string &url = std::string()) : s_(s), url_(url) {}
    PostResult post(const std::string &body) override {
        s_->bodies.push_back(body);
        s_->urls.push_back(url_);
        s_->times.push_back(s_->now != nullptr ? *s_->now : 0);
        if (s_->judge_url) return s_->judge_url(url_);
        if (s_->answers.empty()) return s_->judge ? s_->judge(body) : answer(200);
        PostResult r = s_->answers.front();
        s_->answers.pop_front();
        return r;
    }

  private:
    Script *s_;
    std::string url_;
};

std::string segment_file(int num) {
    return agent_layout::segment_name(static_cast<uint64_t>(num));
}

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
        script_.now = &clock_.now;
        d.transport = [this](const upload::Settings &st, std::string *) {
            script_.transports_made++;
            script_.token = st.token;
            return std::unique_ptr<upload::Transport>(new ScriptedTransport(&script_, st.url));
        };
        d.read_file = upload::read_small_file;
        const std::string root = bt::utf8(root_.path());
        d.root = [root] { return root; };
        return std::unique_ptr<upload::Sender>(new upload::Sender(std::move(d)));
    }

    // Segments as runs of the plug-in leave them: each run's envelopes appended by an outbox of its own
    // (so each run writes the segment after the last one there).
    void stored_runs(const std::vector<std::vector<int>> &runs) {
        for (const std::vector<int> &run : runs) {
            upload::Outbox outbox;
            for (int seq : run) {
                const std::string e = envelope(seq);
                int err = 0;
                std::string why;
                ASSERT_EQ(outbox.append(bt::utf8(root_.path()), e.data(), static_cast<uint32_t>(e.size()),
                                        &err, &why),
                          0)
                    << why;
            }
        }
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

    // The stored position as "<file name> <offset>\n" ("" while none is stored), read from its record.
    std::string position() {
        const std::string text = bt::read_file(root_.outbox_dir() / agent_layout::kPositionName);
        std::string name, offset;
        if (!upload::parse_position_record(text, &name, &offset)) return "unreadable: " + text;
        return name.empty() ? std::string() : name + " " + offset + "\n";
    }

    nox::json_ptr status() {
        const std::string text = bt::read_file(root_.outbox_dir() / agent_layout::kStatusName);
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
        {"Fri, 31 Dec 9999 23:59:59 GMT", upload::kRetryAfterMaxMs},
        {"Sat, 01 Jan 10000 00:00:00 GMT", -1},
        {"Sun, 06 Nov 2147483647 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 -2147483648:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:-1:37 GMT", -1},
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
    EXPECT_EQ(s->state(), upload::DeliveryState::kRetrying);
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
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    EXPECT_EQ(status_number("delivered_envelopes"), 5);
    EXPECT_EQ(status_number("queued_envelopes"), 0);
    EXPECT_EQ(script_.transports_made, 1);  // one transport (one connection) for every batch
    // A warning, so that it reaches the journal beside the failure it ends.
    EXPECT_EQ(log_.count("LOG_WARNING",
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
    // The Retry-After gets full jitter over as long again on top: 30 s plus a draw from 0 to 30 s.
    EXPECT_EQ(waits, (std::vector<int64_t>{Sender::backoff_ms(1, d), Sender::backoff_ms(2, d),
                                           Sender::backoff_ms(3, d), 30000 + static_cast<int64_t>(d % 30001),
                                           Sender::backoff_ms(5, d), Sender::backoff_ms(6, d)}));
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

// The one file in rejected/ (its name carries the time, the segment and the offset).
fs::path only_rejected(const fs::path &outbox) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(outbox / agent_layout::kRejectedDir, ec), end; !ec && it != end;
         it.increment(ec))
        files.push_back(it->path());
    return files.size() == 1 ? files[0] : fs::path();
}

TEST_F(SenderTest, OtherClientErrorsPutTheBatchAsideAndDeliveryGoesOn) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 2\n");
    for (int i = 1; i <= 3; i++) append(i);
    script_.answers = {answer(404, "", "no such ingest: line 1\x01 is wrong"), answer(200)};
    auto s = make_sender();
    run(*s);
    ASSERT_EQ(script_.bodies.size(), 2u);
    const fs::path kept = only_rejected(root_.outbox_dir());
    EXPECT_EQ(kept.filename().string(),
              "20261223T044320.000Z-segment-00000000000000000001-00000000000000000000.jsonl");
    EXPECT_EQ(bt::read_file(kept), script_.bodies[0]);
    EXPECT_EQ(script_.bodies[1], envelope(3) + "\n");
    EXPECT_EQ(status_number("rejected_envelopes"), 2);
    EXPECT_EQ(status_number("rejected_batches"), 1);
    EXPECT_EQ(status_number("delivered_envelopes"), 1);
    EXPECT_EQ(status_text("last_error"), "HTTP 404: no such ingest: line 1  is wrong");
    EXPECT_EQ(
        log_.count("LOG_ERR",
                   "upload: http://127.0.0.1:9/ refused 2 envelopes (" + std::string(bt::kFirstSegment) +
                       " at offset 0) with status 404: \"no such ingest: line 1  is wrong\"; kept in " +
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
        {"url = http://127.0.0.1/\nurl = http://127.0.0.1/\n",
         "url (line 2): names the same address as an earlier url line"},
        {"url = http://127.0.0.1/\nuser = a\nuser = b\n", "user (line 3): given twice (first on line 2)"},
        {"url = http://127.0.0.1/\njust words\n", "line 2 is not key = value"},
        {"url = http://127.0.0.1/\ntoken_file = token\n", "token_file (line 2): "},
    };
    bt::write_secret(root_.path() / "etc" / "token", "s3cr3t-t0ken\n", true);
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
    bt::write_file(root_.outbox_dir() / agent_layout::kLegacyName, envelope(1) + "\n" + envelope(2) + "\n");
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
    EXPECT_FALSE(fs::exists(root_.outbox_dir() / agent_layout::kLegacyName));  // delivered: deleted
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
    EXPECT_TRUE(fs::exists(root_.outbox_dir() / segment_file(2)));
    EXPECT_FALSE(fs::exists(root_.outbox_dir() / bt::kFirstSegment));
}

TEST_F(SenderTest, CrashLeftoversAreHandledWithoutLosingWholeLines) {
    settings("url = http://127.0.0.1:9/\n");
    // A line cut off by a crash at the end of a closed segment, and a position that makes no sense.
    bt::write_file(root_.outbox_dir() / bt::kFirstSegment,
                   envelope(1) + "\n" + envelope(2) + "\n{\"seq_id\":\"3");
    bt::write_file(root_.outbox_dir() / segment_file(2), envelope(4) + "\n");
    bt::write_file(root_.outbox_dir() / agent_layout::kPositionName, std::string(bt::kFirstSegment) + " 7\n");
    auto s = make_sender();
    run(*s);
    ASSERT_EQ(script_.bodies.size(), 2u);
    EXPECT_EQ(script_.bodies[0],
              envelope(1) + "\n" + envelope(2) + "\n");  // from the start: 7 is no line start
    EXPECT_EQ(script_.bodies[1], envelope(4) + "\n");
    bool said = false;
    for (const bt::LogLine &l : log_.lines("sender.cpp"))
        said = said ||
               (l.severity == "LOG_ERR" &&
                l.text.find(std::string(bt::kFirstSegment) + " at offset " +
                            std::to_string(2 * (envelope(1).size() + 1)) +
                            ": a line of 12 bytes ends in 12 bytes without a line end: the last line, cut "
                            "off by a crash; not sent, kept in ") != std::string::npos);
    EXPECT_TRUE(said);
    // Kept aside, not deleted.
    EXPECT_EQ(bt::read_file(only_rejected(root_.outbox_dir())), "{\"seq_id\":\"3");
}

TEST_F(SenderTest, AnAnswerThatIsNotHttpLooksLikeAFailure) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    script_.answers = {answer(301), answer(200)};
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(s->state(), upload::DeliveryState::kRetrying);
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
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    EXPECT_EQ(position(), std::string(bt::kFirstSegment) + " " + std::to_string(3 * line) + "\n");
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

namespace {

// Every line of every body, in the order they were sent.
std::vector<std::string> sent_lines(const std::vector<std::string> &bodies) {
    std::vector<std::string> out;
    for (const std::string &b : bodies) {
        size_t from = 0;
        for (size_t nl; (nl = b.find('\n', from)) != std::string::npos; from = nl + 1)
            out.push_back(b.substr(from, nl - from));
    }
    return out;
}

std::vector<std::string> envelopes(std::initializer_list<int> seqs) {
    std::vector<std::string> out;
    for (int i : seqs) out.push_back(envelope(i));
    return out;
}

std::vector<fs::path> rejected_files(const fs::path &outbox) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(outbox / agent_layout::kRejectedDir, ec), end; !ec && it != end;
         it.increment(ec))
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

bool logged(const bt::LogCapture &log, const char *file, const std::vector<std::string> &parts) {
    for (const bt::LogLine &l : log.lines(file)) {
        bool all = l.severity == "LOG_ERR";
        for (const std::string &p : parts) all = all && l.text.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// A position that does not lie behind the oldest segment (a restored backup, a copied root) or that cannot
// be read deletes nothing: it is said with both names and delivery starts from the oldest segment.
TEST_F(SenderTest, APositionAfterTheOldestSegmentOrUnreadableStartsFromTheOldest) {
    const size_t line = envelope(1).size() + 1;
    const struct {
        std::string position;
        std::vector<std::string> said;  // in one LOG_ERR line; empty: none
    } cases[] = {
        {segment_file(5) + " 0\n", {segment_file(5), "a file that is not there", segment_file(1)}},
        {segment_file(2) + " " + std::to_string(line) + "\n",
         {segment_file(2), "a segment after the oldest", segment_file(1)}},
        {"garbage\x01\n",
         {"position is unreadable ('garbage?"
          "?')",
          segment_file(1)}},
        {"", {"position is unreadable", segment_file(1)}},
        {segment_file(1) + " 7\n", {"position " + segment_file(1) + " 7 is not a line start"}},
        {segment_file(1) + " " + std::to_string(line) + "x\n", {"position is unreadable"}},
    };
    settings("url = http://127.0.0.1:9/\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.position);
        bt::LogCapture log;
        std::error_code ec;
        fs::remove_all(root_.outbox_dir(), ec);
        stored_runs({{1, 2}, {3, 4}});
        bt::write_file(root_.outbox_dir() / agent_layout::kPositionName, c.position);
        outbox_.reset(new upload::Outbox);
        script_.bodies.clear();
        auto s = make_sender();
        run(*s);
        EXPECT_EQ(sent_lines(script_.bodies), envelopes({1, 2, 3, 4}));
        EXPECT_TRUE(logged(log, "outbox.cpp", c.said));
        EXPECT_FALSE(fs::exists(root_.outbox_dir() / segment_file(1)));  // deleted once delivered
    }
    // The usual case: the position names a segment delivered and deleted before the oldest. No line.
    bt::LogCapture log;
    std::error_code ec;
    fs::remove_all(root_.outbox_dir(), ec);
    stored_runs({{3}, {4}, {5}});
    fs::remove(root_.outbox_dir() / segment_file(1));
    fs::remove(root_.outbox_dir() / segment_file(2));
    bt::write_file(root_.outbox_dir() / agent_layout::kPositionName, segment_file(2) + " 999\n");
    outbox_.reset(new upload::Outbox);
    script_.bodies.clear();
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(sent_lines(script_.bodies), envelopes({5}));
    EXPECT_TRUE(log.lines("outbox.cpp").empty());
}

// 401, 403 and 407 keep the batch: state auth_error, back-off to at most 5 min, one LOG_ERR a minute, and
// a new token is tried at once.
TEST_F(SenderTest, RefusedCredentialsWaitAndANewTokenIsTriedAtOnce) {
    for (long code : {401L, 403L, 407L}) {
        SCOPED_TRACE(code);
        bt::LogCapture log;
        std::error_code ec;
        fs::remove_all(root_.outbox_dir(), ec);
        outbox_.reset(new upload::Outbox);
        script_ = Script();
        bt::write_secret(root_.path() / "etc" / "token", "old-token\n", true);
        settings("url = https://127.0.0.1:9/\ntoken_file = token\n");
        append(1);
        append(2);
        script_.judge = [this, code](const std::string &) {
            return script_.token == "new-token" ? answer(200) : answer(code, "", "token expired");
        };
        clock_.draw = 299000;  // the longest wait once the ceiling is 5 min
        auto s = make_sender();
        const int64_t t0 = clock_.now;
        run(*s);
        EXPECT_EQ(s->state(), upload::DeliveryState::kAuthError);
        EXPECT_EQ(status_text("state"), "auth_error");
        EXPECT_EQ(status_text("last_error"), "HTTP " + std::to_string(code) + ": token expired");
        EXPECT_NE(status_text("next_attempt_time"), "");
        // Twenty minutes of attempts: the waits grow to 5 min and stay there; about one LOG_ERR a minute.
        int64_t longest = 0;
        while (clock_.now - t0 < 20 * 60000) {
            ASSERT_GT(s->next_attempt_ms(), clock_.now)
                << "no attempt ahead in " << upload::state_name(s->state());
            const int64_t wait = s->next_attempt_ms() - clock_.now;
            longest = std::max(longest, wait);
            EXPECT_LE(wait, upload::kBackoffMaxMs);
            clock_.now = s->next_attempt_ms();
            run(*s);
        }
        EXPECT_EQ(longest, upload::kBackoffMaxMs);
        int errs = 0;
        for (const bt::LogLine &l : log.lines("sender.cpp"))
            errs += l.severity == "LOG_ERR" && l.text.find("refused the credentials") != std::string::npos;
        EXPECT_GE(errs, 2);
        EXPECT_LE(errs, 21);
        EXPECT_LT(errs, static_cast<int>(script_.bodies.size()));
        EXPECT_TRUE(rejected_files(root_.outbox_dir()).empty());
        EXPECT_EQ(status_number("queued_envelopes"), 2);
        // The token is renewed: within a settings poll, long before the back-off ends, it is delivered.
        const size_t posts = script_.bodies.size();
        bt::write_secret(root_.path() / "etc" / "token", "new-token\n", true);
        clock_.now += upload::kSettingsPollMs;
        ASSERT_GT(s->next_attempt_ms(), clock_.now);
        run(*s);
        EXPECT_EQ(script_.bodies.size(), posts + 1);
        EXPECT_EQ(sent_lines({script_.bodies.back()}), envelopes({1, 2}));
        EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
        EXPECT_EQ(status_number("rejected_envelopes"), 0);
    }
}

// A certificate file that changes (even only its time) makes the sender try again at once.
TEST_F(SenderTest, ACertificateFileThatChangesIsTriedAtOnce) {
    bt::write_file(root_.path() / "etc" / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
    settings("url = https://127.0.0.1:9/\nca_file = ca.pem\n");
    append(1);
    script_.judge = [](const std::string &) { return answer(401); };
    clock_.draw = 299000;
    auto s = make_sender();
    for (int i = 0; i < 8; i++) {  // the back-off is long now
        run(*s);
        clock_.now = s->next_attempt_ms();
    }
    run(*s);
    const size_t posts = script_.bodies.size();
    ASSERT_GT(s->next_attempt_ms() - clock_.now, upload::kSettingsPollMs);
    fs::last_write_time(root_.path() / "etc" / "ca.pem",
                        fs::last_write_time(root_.path() / "etc" / "ca.pem") + std::chrono::seconds(5));
    script_.judge = nullptr;
    clock_.now += upload::kSettingsPollMs;
    run(*s);
    EXPECT_EQ(script_.bodies.size(), posts + 1);
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
}

// A position that cannot be stored is a delivery error with back-off: nothing is sent again meanwhile.
TEST_F(SenderTest, APositionThatCannotBeStoredBacksOffWithoutSendingAgain) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 1\n");
    for (int i = 1; i <= 3; i++) append(i);
    fs::remove(root_.outbox_dir() /
               agent_layout::kPositionName);  // the record the outbox keeps from its opening
    fs::create_directories(root_.outbox_dir() / agent_layout::kPositionName);  // a folder: replacing it fails
    auto s = make_sender();
    const int64_t t0 = clock_.now;
    while (clock_.now - t0 < 10000) {
        const int64_t wait = s->step();
        clock_.now += wait > 0 ? wait : 1;
    }
    EXPECT_EQ(sent_lines(script_.bodies), envelopes({1}));  // sent once, not again and again
    EXPECT_EQ(status_text("state"), "retrying");
    EXPECT_NE(status_text("last_error").find("cannot store "), std::string::npos);
    EXPECT_EQ(status_number("delivered_envelopes"), 1);
    fs::remove(root_.outbox_dir() / agent_layout::kPositionName);
    clock_.now += upload::kBackoffMaxMs;
    run(*s);
    EXPECT_EQ(sent_lines(script_.bodies), envelopes({1, 2, 3}));
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    EXPECT_EQ(position(),
              std::string(bt::kFirstSegment) + " " + std::to_string(3 * (envelope(1).size() + 1)) + "\n");
}

// Stored lines that are not complete JSON objects are never sent: each goes to rejected/ under a name with
// its segment and offset, with a LOG_ERR line; the lines around it go on. A line cut off by a crash with the
// next line written right after it loses only its own bytes.
TEST_F(SenderTest, LinesThatAreNotJsonObjectsArePutAsideAndTheOthersGoOn) {
    const struct {
        std::string bad;
        std::string kept;       // in rejected/
        std::string said;       // in the LOG_ERR line
        std::vector<int> sent;  // seq_ids delivered
    } cases[] = {
        {"not json at all", "not json at all\n", "does not begin with {", {1, 2}},
        {"{\"seq_id\":\"9\",\"m\":\"\xc3\x28\"}",
         "{\"seq_id\":\"9\",\"m\":\"\xc3\x28\"}\n",
         "is not valid UTF-8",
         {1, 2}},
        {"{\"seq_id\":\"9\"", "{\"seq_id\":\"9\"\n", "ends before its object is closed", {1, 2}},
        {"{\"seq_id\":\"3" + envelope(4), "{\"seq_id\":\"3", "are a line cut off by a crash", {1, 4, 2}},
    };
    settings("url = http://127.0.0.1:9/\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        bt::LogCapture log;
        std::error_code ec;
        fs::remove_all(root_.outbox_dir(), ec);
        const std::string first = envelope(1) + "\n";
        bt::write_file(root_.outbox_dir() / segment_file(1), first + c.bad + "\n" + envelope(2) + "\n");
        outbox_.reset(new upload::Outbox);
        script_ = Script();
        auto s = make_sender();
        run(*s);
        std::vector<std::string> want;
        for (int i : c.sent) want.push_back(envelope(i));
        EXPECT_EQ(sent_lines(script_.bodies), want);
        const std::vector<fs::path> kept = rejected_files(root_.outbox_dir());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(bt::read_file(kept[0]), c.kept);
        const std::string where = "segment-00000000000000000001-" +
                                  std::string(20 - std::to_string(first.size()).size(), '0') +
                                  std::to_string(first.size()) + ".jsonl";
        EXPECT_EQ(kept[0].filename().string().substr(kept[0].filename().string().size() - where.size()),
                  where);
        EXPECT_TRUE(logged(log, "sender.cpp",
                           {segment_file(1) + " at offset " + std::to_string(first.size()), c.said,
                            "not sent, kept in ", kept[0].filename().string()}));
        EXPECT_EQ(status_number("rejected_envelopes"), 1);
        EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    }
}

// A batch refused for its content is sent in halves until the refused line is alone: only it goes to
// rejected/, every other line is delivered once, in few requests. A store's memory error is retried.
TEST_F(SenderTest, ABatchRefusedForItsContentIsHalvedUntilTheRefusedLineIsAlone) {
    const struct {
        const char *name;
        long status;
        std::string code, body;
        bool split;
    } cases[] = {
        {"400", 400, "", "bad line", true},
        {"413", 413, "", "", true},
        {"422", 422, "", "unprocessable", true},
        {"ClickHouse 18.16 parse error", 500, "",
         "Code: 27, e.displayText() = DB::Exception: Cannot parse input: expected { before: x (at row 12)",
         true},
        {"ClickHouse header", 500, "117", "Code: 117. DB::Exception: Unknown field found", true},
        {"ClickHouse memory", 500, "", "Code: 241, e.displayText() = DB::Exception: Memory limit exceeded",
         false},
        {"ClickHouse too many parts", 500, "252", "Code: 252. DB::Exception: Too many parts", false},
        {"plain 500", 500, "", "Internal Server Error", false},
    };
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 16\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(root_.outbox_dir(), ec);
        outbox_.reset(new upload::Outbox);
        script_ = Script();
        for (int i = 1; i <= 16; i++) append(i, i == 11 ? 30 : 20);  // 11 is the one the store refuses
        const std::string refused = envelope(11, 30);
        script_.judge = [&](const std::string &body) {
            if (body.find(refused) == std::string::npos) return answer(200);
            PostResult r = answer(c.status, "", c.body);
            r.exception_code = c.code;
            return r;
        };
        auto s = make_sender();
        run(*s, 200);
        if (!c.split) {
            EXPECT_EQ(s->state(), upload::DeliveryState::kRetrying);
            EXPECT_EQ(script_.bodies.size(), 1u);
            EXPECT_TRUE(rejected_files(root_.outbox_dir()).empty());
            continue;
        }
        std::vector<std::string> want;
        for (int i = 1; i <= 16; i++) {
            if (i != 11) want.push_back(envelope(i));
        }
        std::vector<std::string> taken;
        for (const std::string &b : script_.bodies) {
            if (b.find(refused) == std::string::npos) taken.push_back(b);
        }
        EXPECT_EQ(sent_lines(taken), want);  // each once, in order
        const std::vector<fs::path> kept = rejected_files(root_.outbox_dir());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(bt::read_file(kept[0]), refused + "\n");
        EXPECT_LE(script_.bodies.size(), 10u);  // 16, 8, 4, 2, 1 refused; the halves beside them taken
        EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
        EXPECT_EQ(status_number("rejected_envelopes"), 1);
        EXPECT_EQ(status_number("delivered_envelopes"), 15);
    }
}

// A receiver that refuses every line (a wrong table, a schema that no longer fits) is not a store of bad
// lines: after the refusals one bad line could take, nothing more is split or put aside, the lines put aside
// meanwhile go back to the queue, and the batch waits. Once the receiver takes lines, all are delivered.
TEST_F(SenderTest, AReceiverThatRefusesEverythingKeepsTheLinesAndWaits) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 16\n");
    for (int i = 1; i <= 40; i++) append(i);
    bool refusing = true;
    std::vector<std::string> taken;
    script_.judge = [&](const std::string &body) {
        if (refusing)
            return answer(400, "", "Code: 60. DB::Exception: Table inventory.envelopes doesn't exist");
        taken.push_back(body);
        return answer(200);
    };
    auto s = make_sender();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("back-off " + std::to_string(round));
        const size_t before = script_.bodies.size();
        run(*s, 500);
        EXPECT_EQ(s->state(), upload::DeliveryState::kRejectsAll);
        EXPECT_LE(script_.bodies.size() - before, 20u + 4u) << "requests before the receiver is blamed";
        EXPECT_TRUE(rejected_files(root_.outbox_dir()).empty()) << "lines put aside for the receiver's fault";
        EXPECT_EQ(outbox_->figures().queued_envelopes, 40u);
        EXPECT_EQ(status_text("state"), "receiver_rejects_everything");
        EXPECT_NE(status_text("last_error").find("doesn't exist"), std::string::npos)
            << status_text("last_error");
        EXPECT_EQ(status_number("rejected_envelopes"), 0);
        clock_.now = s->next_attempt_ms();
    }
    refusing = false;
    for (int i = 0; i < 20 && s->state() != upload::DeliveryState::kIdle; i++) {
        run(*s, 500);
        clock_.now += upload::kSettingsPollMs;  // the poll that finds the lines put back
    }
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    std::vector<std::string> got = sent_lines(taken), want;
    for (int i = 1; i <= 40; i++) want.push_back(envelope(i));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "each envelope delivered once";
    EXPECT_TRUE(rejected_files(root_.outbox_dir()).empty());
    EXPECT_EQ(status_number("delivered_envelopes"), 40);
}

// A short queue runs out before the count of refusals is reached: every line the receiver saw since its last
// success refused, down to the last one queued, blames the receiver too. One refused line alone is a bad
// line.
TEST_F(SenderTest, AShortQueueRefusedToTheLastLineBlamesTheReceiverButOneLineAloneIsPutAside) {
    for (int queued : {1, 3}) {
        SCOPED_TRACE(std::to_string(queued) + " queued");
        std::error_code ec;
        fs::remove_all(root_.outbox_dir(), ec);
        outbox_.reset(new upload::Outbox);
        script_ = Script();
        settings("url = http://127.0.0.1:9/\n");
        for (int i = 1; i <= queued; i++) append(i);
        script_.judge = [](const std::string &) { return answer(400, "", "no such table"); };
        auto s = make_sender();
        run(*s, 100);
        if (queued == 1) {
            EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
            EXPECT_EQ(rejected_files(root_.outbox_dir()).size(), 1u);
        } else {
            EXPECT_EQ(s->state(), upload::DeliveryState::kRejectsAll);
            EXPECT_TRUE(rejected_files(root_.outbox_dir()).empty());
            EXPECT_EQ(outbox_->figures().queued_envelopes, 3u);
        }
    }
}

// A slow link: after two timeouts in a row the batch is halved, down to what goes through in time; two
// successes at a size double it again, back to batch_max_envelopes.
TEST_F(SenderTest, TwoTimeoutsInARowHalveTheBatchAndSuccessesGrowItBack) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 8\n");
    for (int i = 1; i <= 8; i++) append(i);
    size_t most = 2;  // lines that go through in time
    script_.judge = [&most](const std::string &body) {
        return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) > most
                   ? broken(PostResult::Kind::kTimeout, "slow")
                   : answer(200);
    };
    auto s = make_sender();
    for (int i = 0; i < 40 && s->state() != upload::DeliveryState::kIdle; i++) {
        run(*s);
        clock_.now = std::max(clock_.now, s->next_attempt_ms());
    }
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    std::vector<size_t> sizes;
    for (const std::string &b : script_.bodies)
        sizes.push_back(static_cast<size_t>(std::count(b.begin(), b.end(), '\n')));
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4, 4, 2, 2, 4, 4, 2, 2}));
    std::vector<std::string> taken;
    for (const std::string &b : script_.bodies) {
        if (std::count(b.begin(), b.end(), '\n') <= 2) taken.push_back(b);
    }
    EXPECT_EQ(sent_lines(taken), envelopes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s->slow_cap(), 4u);
    // The link is fast again: 4, 4, then full batches.
    most = 100;
    for (int i = 9; i <= 24; i++) append(i);
    run(*s);
    EXPECT_EQ(s->slow_cap(), 0u);
    sizes.clear();
    for (size_t k = 10; k < script_.bodies.size(); k++)
        sizes.push_back(
            static_cast<size_t>(std::count(script_.bodies[k].begin(), script_.bodies[k].end(), '\n')));
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 8}));
}

// rejected/ names carry the time, the segment and the offset: a renumbered outbox that refuses a line at
// the same segment and offset (even in the same millisecond) keeps both.
TEST_F(SenderTest, RejectedFilesNeverOverwriteEachOtherAfterARenumbering) {
    settings("url = http://127.0.0.1:9/\n");
    script_.judge = [](const std::string &) { return answer(404); };
    for (int round = 0; round < 3; round++) {
        // The outbox emptied (segments and position gone): numbering starts again at segment 1, offset 0.
        std::error_code ec;
        fs::remove(root_.outbox_dir() / bt::kFirstSegment, ec);
        fs::remove(root_.outbox_dir() / agent_layout::kPositionName, ec);
        outbox_.reset(new upload::Outbox);
        append(round + 1);
        auto s = make_sender();
        run(*s);
        if (round == 1) clock_.now += 1;  // rounds 0 and 2 share no millisecond; 1 and 2 differ by one
    }
    const std::vector<fs::path> kept = rejected_files(root_.outbox_dir());
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> lines;
    for (const fs::path &f : kept) lines.push_back(bt::read_file(f));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{envelope(1) + "\n", envelope(2) + "\n", envelope(3) + "\n"}));
}

// The last error and its time stay in the status across a stop and a start.
TEST_F(SenderTest, TheLastErrorSurvivesAStopAndAStart) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    script_.answers = {answer(503)};
    std::string when;
    {
        auto s = make_sender();
        run(*s);
        when = status_text("last_error_time");
        s->stopped();
    }
    ASSERT_NE(when, "");
    outbox_.reset(new upload::Outbox);
    clock_.now += 5000;
    auto s = make_sender();
    s->step();
    EXPECT_EQ(status_text("last_error"), "HTTP 503");
    EXPECT_EQ(status_text("last_error_time"), when);
}

// An outbox folder removed and made again (with other segments) while the sender idles is read again at the
// next poll, and its segments go out.
TEST_F(SenderTest, AnOutboxFolderReplacedWhileIdleIsNoticedWithinAPoll) {
    settings("url = http://127.0.0.1:9/\n");
    stored_runs({{1}});
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
    // The old folder is moved aside until the new one is made: a file system may give a folder made just
    // after a removal the number the removed one had (Wine's folder ids are inode numbers), which NTFS,
    // whose file ids carry a reuse count, never does.
    std::error_code ec;
    const fs::path aside = root_.outbox_dir().string() + ".old";
    fs::rename(root_.outbox_dir(), aside, ec);
    ASSERT_FALSE(ec) << ec.message();
    bt::write_file(root_.outbox_dir() / segment_file(1), envelope(2) + "\n" + envelope(3) + "\n");
    fs::remove_all(aside, ec);
    ASSERT_FALSE(ec) << ec.message();
    clock_.now += upload::kSettingsPollMs;
    run(*s);
    EXPECT_EQ(sent_lines(script_.bodies), envelopes({1, 2, 3}));
    EXPECT_EQ(s->state(), upload::DeliveryState::kIdle);
}

// drain_rate: at most that many envelopes a second, in batches of at most a second's worth.
TEST_F(SenderTest, DrainRateSpacesTheBatches) {
    settings("url = http://127.0.0.1:9/\ndrain_rate = 2\n");
    for (int i = 1; i <= 5; i++) append(i);
    auto s = make_sender();
    const int64_t t0 = clock_.now;
    while (s->state() != upload::DeliveryState::kIdle && clock_.now - t0 < 10000) {
        const int64_t wait = s->step();
        clock_.now += wait;
    }
    EXPECT_EQ(sent_lines(script_.bodies), envelopes({1, 2, 3, 4, 5}));
    std::vector<int64_t> at;
    for (int64_t t : script_.times) at.push_back(t - t0);
    EXPECT_EQ(at, (std::vector<int64_t>{0, 1000, 2000}));
}

// A replay file (host-state-ctl replay-rejected) goes before the rest of the queue; the segment that was
// being delivered goes on from where it stood.
TEST_F(SenderTest, AReplayFileGoesFirstAndTheQueueGoesOnWhereItStood) {
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 1\n");
    for (int i = 1; i <= 3; i++) append(i);
    script_.answers = {answer(200), answer(503)};
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(s->state(), upload::DeliveryState::kRetrying);
    bt::write_file(root_.outbox_dir() / agent_layout::replay_name(7),
                   envelope(8) + "\n" + envelope(9) + "\n");
    clock_.now += upload::kBackoffMaxMs;
    run(*s);
    EXPECT_EQ(sent_lines(script_.bodies), envelopes({1, 2, 8, 9, 2, 3}));
    EXPECT_FALSE(fs::exists(root_.outbox_dir() / agent_layout::replay_name(7)));
    EXPECT_EQ(status_number("queued_envelopes"), 0);
}

TEST_F(SenderTest, ASecretInTheUrlNeverReachesTheLogOrTheStatusFile) {
    settings("url = http://127.0.0.1:9/ingest?user=u&password=hunter2&query=INSERT\n");
    append(1);
    script_.answers = {broken(PostResult::Kind::kConnect, "refused"), answer(500), answer(200)};
    bt::LogCapture log;
    auto s = make_sender();
    for (int i = 0; i < 3; i++) {
        run(*s);
        clock_.now = s->next_attempt_ms();
    }
    EXPECT_EQ(script_.bodies.size(), 3u);
    const std::string shown = "http://127.0.0.1:9/ingest?user=u&password=***&query=INSERT";
    EXPECT_EQ(status_text("url"), shown);
    EXPECT_EQ(bt::read_file(root_.outbox_dir() / agent_layout::kStatusName).find("hunter2"),
              std::string::npos);
    int naming = 0;
    for (const bt::LogLine &l : log.lines()) {
        SCOPED_TRACE(l.text);
        EXPECT_EQ(l.text.find("hunter2"), std::string::npos);
        naming += l.text.find(shown) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(naming, 3);  // delivering to ..., and each of the two failures
}

// ---- what delivery.json tells health and metrics -------------------------------------------------------

// An envelope as the host state plug-in hands it over: its send time in its head, before the message.
std::string stamped(int seq, int64_t send_ms) {
    return "{\"send_time\":\"t\",\"send_timestamp\":" + std::to_string(send_ms) +
           ",\"host_uuid\":\"7\",\"seq_id\":\"" + std::to_string(seq) + "\",\"message\":\"x\"}";
}

TEST(ShownAnswer, OneLineOfValidUtf8AtMost200BytesWithoutSecrets) {
    const std::string ch =
        "Code: 252, e.displayText() = DB::Exception: Too many parts (300). Merges are processing "
        "significantly slower than inserts., e.what() = DB::Exception";
    const struct {
        std::string body;
        std::vector<std::string> secrets;
        std::string shown;
        size_t max;
    } cases[] = {
        {ch + "\n", {}, ch, 200},
        {"line one\r\nline\ttwo\x01\x7f end\n", {}, "line one  line two   end", 200},
        {"  \r\n\t", {}, "", 200},
        {"", {}, "", 200},
        // Cut on a character boundary: a character that would cross the bound goes whole.
        {std::string(199, 'a') + "\xc3\xa9tail", {}, std::string(199, 'a'), 200},
        {std::string(198, 'a') + "\xc3\xa9tail", {}, std::string(198, 'a') + "\xc3\xa9", 200},
        {std::string(197, 'a') + "\xf0\x9f\x98\x80", {}, std::string(197, 'a'), 200},
        {std::string(300, 'z'), {}, std::string(200, 'z'), 200},
        {std::string(150, 'a') + std::string(100, ' ') + "b", {}, std::string(150, 'a'), 200},
        // Bytes that are not UTF-8; the C1 controls and the Unicode line breaks.
        {"bad \xff\xfe byte \xc0\xaf \xed\xa0\x80 end \xc3", {}, "bad ?? byte ?? ??? end ?", 200},
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9"
         "d \xe2\x82\xac",
         {},
         "a b c d \xe2\x82\xac",
         200},
        // Secrets, wherever they stand, longest first.
        {"Code: 516, e.displayText() = DB::Exception: default: Authentication failed: password hunter2\n",
         {"hunter2"},
         "Code: 516, e.displayText() = DB::Exception: default: Authentication failed: password ***",
         200},
        {"x pw-long y pw z", {"pw", "pw-long"}, "x *** y *** z", 200},
        {"Authorization: Basic QWxhZGRpbjpvcGVu",
         {"Basic QWxhZGRpbjpvcGVu", "QWxhZGRpbjpvcGVu"},
         "Authorization: ***",
         200},
        {"hunter2hunter2", {"hunter2", ""}, "******", 200},
        // A head the transport cut off, ending in a secret's first bytes.
        {std::string(506, 'b') + "hunter", {"hunter2"}, std::string(506, 'b'), 1000},
        {std::string(506, 'b') + "hunter", {}, std::string(506, 'b') + "hunter", 1000},
        {std::string(505, 'b') + "hunter", {"hunter2"}, std::string(505, 'b') + "hunter", 1000},  // not cut
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const std::string got = upload::Sender::shown_answer(c.body, c.secrets, c.max);
        EXPECT_EQ(got, c.shown);
        EXPECT_LE(got.size(), c.max);
    }
}

TEST_F(SenderTest, AServerErrorShowsTheHeadOfItsBodyWithoutTheSecrets) {
    bt::write_secret(root_.path() / "etc" / "password", "open sesame\n", true);
    const struct {
        const char *settings;
        std::string body;
        const char *shown;
    } cases[] = {
        {"url = http://127.0.0.1:9/?user=u&password=hunter2\n",
         "Code: 242, e.displayText() = DB::Exception: Table is in readonly mode\nfor u:hunter2\n",
         "HTTP 500: Code: 242, e.displayText() = DB::Exception: Table is in readonly mode for u:***"},
        {"url = http://127.0.0.1:9/\nuser = Aladdin\npassword_file = password\n",
         "echo: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ== and open sesame", "HTTP 500: echo: *** and ***"},
        {"url = http://127.0.0.1:9/\n", "", "HTTP 500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        bt::LogCapture log;
        settings(c.settings);
        outbox_.reset();  // its folder is closed before it goes (Windows keeps an open folder)
        fs::remove_all(root_.outbox_dir());
        outbox_.reset(new upload::Outbox);
        append(1);
        script_.answers = {answer(500, "", c.body)};
        auto s = make_sender();
        run(*s);
        EXPECT_EQ(s->state(), upload::DeliveryState::kRetrying);
        EXPECT_EQ(status_text("last_error"), c.shown);
        EXPECT_EQ(status_text("detail"), c.shown);
        EXPECT_EQ(status_text("last_attempt_status"), std::string(c.shown).replace(0, 5, ""));
        const std::string file = bt::read_file(root_.outbox_dir() / agent_layout::kStatusName);
        for (const char *secret : {"hunter2", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}) {
            EXPECT_EQ(file.find(secret), std::string::npos) << secret;
            for (const bt::LogLine &l : log.lines())
                EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
        }
    }
}

TEST_F(SenderTest, FailingSinceIsTheFirstFailureAfterTheLastSuccessAndSurvivesARestart) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    script_.answers = {answer(503), broken(PostResult::Kind::kConnect, "refused"), answer(500)};
    const int64_t first = clock_.wall_ms();
    {
        auto s = make_sender();
        run(*s);
        EXPECT_EQ(status_number("failing_since_timestamp"), first);
        clock_.now = s->next_attempt_ms();
        run(*s);
        ASSERT_EQ(script_.bodies.size(), 2u);
        EXPECT_EQ(status_number("failing_since_timestamp"), first);  // the second failure is no new start
        s->stopped();
    }
    EXPECT_EQ(status_number("failing_since_timestamp"), first);
    EXPECT_EQ(status_text("failing_since_time"), "2026-12-23T04:43:20.000Z");
    outbox_.reset(new upload::Outbox);
    clock_.now += 60000;
    {
        auto s = make_sender();
        run(*s);  // fails again after the restart: still failing since the first
        ASSERT_EQ(script_.bodies.size(), 3u);
        EXPECT_EQ(status_number("failing_since_timestamp"), first);
        clock_.now = s->next_attempt_ms();
        run(*s);  // delivered
        EXPECT_EQ(status_text("state"), "idle");
        EXPECT_EQ(status_number("failing_since_timestamp"), 0);
        EXPECT_EQ(status_text("failing_since_time"), "");
        append(2);
        script_.answers = {answer(502)};
        clock_.now += 5000;
        const int64_t again = clock_.wall_ms();
        run(*s);
        EXPECT_EQ(status_number("failing_since_timestamp"), again);
    }
}

TEST_F(SenderTest, TheLastSuccessSurvivesARestart) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    script_.answers = {answer(200), answer(503)};
    const int64_t delivered = clock_.wall_ms();
    {
        auto s = make_sender();
        run(*s);
        EXPECT_EQ(status_number("last_success_timestamp"), delivered);
        s->stopped();
    }
    outbox_.reset(new upload::Outbox);
    clock_.now += 60000;
    append(2);
    auto s = make_sender();
    run(*s);  // fails after the restart: the success before it is still the last one
    ASSERT_EQ(script_.bodies.size(), 2u);
    EXPECT_EQ(status_text("state"), "retrying");
    EXPECT_EQ(status_number("last_success_timestamp"), delivered);
    EXPECT_EQ(status_text("last_success_time"), "2026-12-23T04:43:20.000Z");
}

TEST_F(SenderTest, NothingTriedIsNotFailing) {
    settings("url = http://127.0.0.1:9/\n");
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(status_text("state"), "idle");
    EXPECT_EQ(status_number("failing_since_timestamp"), 0);
    EXPECT_EQ(status_text("failing_since_time"), "");
}

TEST_F(SenderTest, OldestQueuedIsTheSendTimeOfTheEnvelopeAtThePosition) {
    const int64_t t1 = 1798000000123, t2 = 1798000060456, t3 = 1798000120789;
    auto look = [&](upload::Sender &s) {
        clock_.now += 1001;  // past the status's once a second
        s.step();
    };
    {
        auto s = make_sender();  // no url: nothing is sent, the queue grows
        look(*s);
        EXPECT_EQ(status_text("state"), "no_url");
        EXPECT_EQ(status_number("oldest_queued_timestamp"), 0);
        EXPECT_EQ(status_text("oldest_queued_time"), "");
        for (const auto &e : {stamped(1, t1), stamped(2, t2), stamped(3, t3)}) {
            int err = 0;
            std::string why;
            ASSERT_EQ(outbox_->append(bt::utf8(root_.path()), e.data(), static_cast<uint32_t>(e.size()), &err,
                                      &why),
                      0);
            look(*s);
            EXPECT_EQ(status_number("oldest_queued_timestamp"), t1);
        }
        EXPECT_EQ(status_text("oldest_queued_time"), "2026-12-23T04:26:40.123Z");
        s->stopped();
    }
    // A restart with the old queue, now with a url: one envelope a batch.
    outbox_.reset(new upload::Outbox);
    settings("url = http://127.0.0.1:9/\nbatch_max_envelopes = 1\n");
    script_.answers = {answer(200), answer(503)};
    auto s = make_sender();
    s->step();
    EXPECT_EQ(script_.bodies.size(), 1u);
    look(*s);  // the second fails
    EXPECT_EQ(status_text("state"), "retrying");
    EXPECT_EQ(status_number("oldest_queued_timestamp"), t2);
    clock_.now = s->next_attempt_ms();
    run(*s);
    EXPECT_EQ(status_text("state"), "idle");
    EXPECT_EQ(status_number("oldest_queued_timestamp"), 0);
    append(4);  // a line without a send time at the front
    look(*s);
    look(*s);
    EXPECT_EQ(status_number("queued_envelopes") + status_number("delivered_envelopes"), 4);
    EXPECT_EQ(status_number("oldest_queued_timestamp"), 0);
}

TEST_F(SenderTest, AcceptedEnvelopesCountOnAcrossARestart) {
    settings("url = http://127.0.0.1:9/\n");
    append(1);
    append(2);
    append(3);
    {
        auto s = make_sender();
        run(*s);
        EXPECT_EQ(status_number("accepted_envelopes"), 3);
        s->stopped();
    }
    outbox_.reset(new upload::Outbox);
    append(4);
    append(5);
    auto s = make_sender();
    run(*s);
    EXPECT_EQ(status_number("accepted_envelopes"), 5);
    EXPECT_EQ(status_number("delivered_envelopes"), 5);
}

// Two urls: the one in use until it fails to connect or answers 5xx twice in a row, then the next, round
// robin; one batch at a time, to one url.
TEST_F(SenderTest, TheNextUrlAfterTwoFailuresInARowStickingToOneThatWorks) {
    const std::string a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:2/b";
    const PostResult refused = broken(PostResult::Kind::kConnect, "Couldn't connect to server");
    const PostResult timeout = broken(PostResult::Kind::kTimeout, "timed out");
    const struct {
        const char *name;
        std::vector<PostResult> at_a, at_b;  // answers in turn; 200 once they run out
        std::vector<std::string> posts;      // the urls the first batch went to, in order
        std::string then;                    // where the next batch goes
        int switches;
    } cases[] = {
        {"refused twice", {refused, refused}, {}, {a, a, b}, b, 1},
        {"500 twice", {answer(500), answer(503, "", "busy")}, {}, {a, a, b}, b, 1},
        {"refused then 500", {refused, answer(500)}, {}, {a, a, b}, b, 1},
        {"one failure only", {answer(500)}, {}, {a, a}, a, 0},
        {"a success between", {answer(500), answer(200), answer(500)}, {}, {a, a}, a, 0},
        {"timeouts do not count", {timeout, timeout, answer(500)}, {}, {a, a, a, a}, a, 0},
        {"round robin", {answer(500), answer(500)}, {refused, answer(502)}, {a, a, b, b, a}, a, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bt::LogCapture log;
        outbox_.reset();  // its folder is closed before it goes (Windows keeps an open folder)
        fs::remove_all(root_.outbox_dir());
        outbox_.reset(new upload::Outbox);
        script_ = Script();
        settings("url = " + a + "\nurl = " + b + "\n");
        size_t next_a = 0, next_b = 0;
        script_.judge_url = [&](const std::string &url) {
            if (url == a) return next_a < c.at_a.size() ? c.at_a[next_a++] : answer(200);
            return next_b < c.at_b.size() ? c.at_b[next_b++] : answer(200);
        };
        append(1);
        auto s = make_sender();
        for (int i = 0; i < 20 && status_number("delivered_envelopes") < 1 && script_.bodies.size() < 20;
             i++) {
            run(*s);
            clock_.now = std::max(clock_.now, s->next_attempt_ms());
        }
        std::vector<std::string> first = script_.urls;
        if (first.size() > c.posts.size()) first.resize(c.posts.size() + 1);
        EXPECT_EQ(first, c.posts);
        // Every attempt carried the same whole batch; only the last was taken.
        for (const std::string &body : script_.bodies) EXPECT_EQ(body, envelope(1) + "\n");
        EXPECT_EQ(status_number("delivered_envelopes"), 1);
        append(2);
        const size_t before = script_.urls.size();
        clock_.now += 1001;
        run(*s);
        ASSERT_EQ(script_.urls.size(), before + 1);
        EXPECT_EQ(script_.urls.back(), c.then);
        EXPECT_EQ(script_.bodies.back(), envelope(2) + "\n");
        EXPECT_EQ(status_text("url"), c.then);
        EXPECT_EQ(status_text("url_in_use"), c.then);
        nox::json_ptr st = status();
        const cJSON *urls = cJSON_GetObjectItem(st.get(), "urls");
        ASSERT_TRUE(cJSON_IsArray(urls));
        ASSERT_EQ(cJSON_GetArraySize(urls), 2);
        EXPECT_STREQ(cJSON_GetArrayItem(urls, 0)->valuestring, a.c_str());
        EXPECT_STREQ(cJSON_GetArrayItem(urls, 1)->valuestring, b.c_str());
        // Each move is logged; as a warning at most once a minute.
        int warned = 0, said = 0;
        for (const bt::LogLine &l : log.lines("sender.cpp")) {
            if (l.text.find("delivery goes on to") == std::string::npos) continue;
            said++;
            warned += l.severity == "LOG_WARNING";
        }
        EXPECT_EQ(said, c.switches);
        EXPECT_EQ(warned, c.switches > 0 ? 1 : 0);
    }
}

}  // namespace
