// The outbox on a disk that refuses writes (full, read-only), through its write fault on every OS: lines
// held in memory up to the bound and written in order once the disk takes them, the dropped ones beyond
// it, the position kept as a record rewritten in place (and read from a file of an earlier version), and
// the delivery status kept in memory while it cannot be written.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "json_ptr.h"
#include "nox_siblings.h"
#include "outbox.h"
#include "outbox_os.h"
#include "sender.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const int kDiskFull = ERROR_DISK_FULL;
const int kReadOnly = ERROR_WRITE_PROTECT;
const int kOtherError = ERROR_ACCESS_DENIED;
#else
const int kDiskFull = ENOSPC;
const int kReadOnly = EROFS;
const int kOtherError = EACCES;
#endif

// What the disk answers now: 0 takes the write.
int g_disk_error = 0;
int disk_fault() {
    return g_disk_error;
}

std::string envelope(int seq) {
    return "{\"host_uuid\":\"7\",\"seq_id\":\"" + std::to_string(seq) + "\",\"message\":\"xxxxxxxxxx\"}";
}

class ManualClock : public upload::Clock {
  public:
    int64_t monotonic_ms() override { return now; }
    int64_t wall_ms() override { return 1798000000000 + now; }
    uint64_t random() override { return 0; }
    int64_t now = 1000000;
};

// Takes every batch and keeps it.
class Taker : public upload::Transport {
  public:
    explicit Taker(std::vector<std::string> *bodies) : bodies_(bodies) {}
    upload::PostResult post(const std::string &body) override {
        bodies_->push_back(body);
        upload::PostResult r;
        r.kind = upload::PostResult::Kind::kAnswered;
        r.status = 200;
        return r;
    }

  private:
    std::vector<std::string> *bodies_;
};

class OutboxDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_disk_error = 0;
        outbox_.set_write_fault(disk_fault);
    }
    void TearDown() override { g_disk_error = 0; }

    int append(int seq, int *os_error = nullptr, std::string *why = nullptr) {
        const std::string e = envelope(seq);
        int err = 0;
        std::string w;
        const int r = outbox_.append(root(), e.data(), static_cast<uint32_t>(e.size()), &err, &w);
        if (os_error != nullptr) *os_error = err;
        if (why != nullptr) *why = w;
        return r;
    }
    std::string root() const { return bt::utf8(root_.path()); }
    std::vector<std::string> lines(std::initializer_list<int> seqs) const {
        std::vector<std::string> out;
        for (int s : seqs) out.push_back(envelope(s));
        return out;
    }
    int log_count(const char *severity, const std::string &part) const {
        int n = 0;
        for (const bt::LogLine &l : log_.lines("outbox.cpp"))
            n += l.severity == severity && l.text.find(part) != std::string::npos;
        return n;
    }

    bt::LogCapture log_;
    bt::TempRoot root_;
    upload::Outbox outbox_;
};

// While the disk refuses writes, each envelope is answered 0 and held in memory, up to the bound; once
// the disk takes writes again they reach it in the order they came, before any newer one, whether the
// sender's poll or the next append writes them. What the bound cannot take is refused as before and
// counted; an error that is not the disk's refusal is refused at once, as before.
TEST_F(OutboxDiskTest, EnvelopesTheDiskRefusesAreHeldAndWrittenInOrderOnceItTakesThemAgain) {
    const size_t line = envelope(1).size() + 1;
    const struct {
        const char *label;
        int error;
        uint64_t bound;  // memory_hold_max_bytes
        bool by_poll;    // written by flush_held (the sender's poll), else by the next append
        uint64_t held;   // of the envelopes 2 to 6, refused by the disk
        const char *cause;
    } cases[] = {
        {"full disk, written by the poll", kDiskFull, 1 << 20, true, 5, "no space left on the disk"},
        {"full disk, written by the next append", kDiskFull, 1 << 20, false, 5, "no space left on the disk"},
        {"read-only disk", kReadOnly, 1 << 20, true, 5, "the disk is read-only"},
        {"bound of three envelopes", kDiskFull, 3 * line, true, 3, "no space left on the disk"},
        {"no room in memory at all", kReadOnly, 0, false, 0, "the disk is read-only"},
        {"an error that is not the disk's refusal", kOtherError, 1 << 20, true, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        bt::LogCapture log;
        bt::TempRoot root;
        upload::Outbox outbox;
        outbox.set_write_fault(disk_fault);
        upload::Limits limits;
        limits.memory_hold_max_bytes = c.bound;
        outbox.set_limits(limits);
        auto put = [&](int seq) {
            const std::string e = envelope(seq);
            int err = 0;
            std::string why;
            return outbox.append(bt::utf8(root.path()), e.data(), static_cast<uint32_t>(e.size()), &err,
                                 &why);
        };
        g_disk_error = 0;
        ASSERT_EQ(put(1), 0);
        g_disk_error = c.error;
        std::vector<int> answers;
        for (int seq = 2; seq <= 6; seq++) answers.push_back(put(seq));
        std::vector<int> want(5, NOX_UPLOAD_WRITE_FAILED);
        for (uint64_t i = 0; i < c.held; i++) want[i] = 0;
        EXPECT_EQ(answers, want);
        upload::Figures f = outbox.figures();
        EXPECT_EQ(f.held_envelopes, c.held);
        EXPECT_EQ(f.held_bytes, c.held * line);
        EXPECT_EQ(f.hold_dropped_envelopes, c.cause != nullptr ? 5 - c.held : 0);
        EXPECT_EQ(outbox.flush_held(), c.held) << "written while the disk still refuses";
        EXPECT_EQ(root.outbox_lines(), std::vector<std::string>{envelope(1)});
        if (c.held > 0) {
            EXPECT_NE(f.hold_cause.find(c.cause), std::string::npos) << f.hold_cause;
        }

        g_disk_error = 0;
        if (c.by_poll) {
            EXPECT_EQ(outbox.flush_held(), 0u);
        }
        ASSERT_EQ(put(7), 0);
        std::vector<std::string> stored{envelope(1)};
        for (uint64_t i = 0; i < c.held; i++) stored.push_back(envelope(2 + static_cast<int>(i)));
        stored.push_back(envelope(7));
        EXPECT_EQ(root.outbox_lines(), stored);
        f = outbox.figures();
        EXPECT_EQ(f.held_envelopes, 0u);
        EXPECT_EQ(f.held_bytes, 0u);
        EXPECT_EQ(f.hold_cause, "");

        int held_lines = 0, written_lines = 0;
        for (const bt::LogLine &l : log.lines("outbox.cpp")) {
            held_lines += l.severity == "LOG_ERR" &&
                          l.text.find("envelopes are held in memory") != std::string::npos &&
                          l.text.find(c.cause != nullptr ? c.cause : "?") != std::string::npos;
            written_lines += l.severity == "LOG_INFO" &&
                             l.text.find("the outbox takes writes again: " + std::to_string(c.held) +
                                         " envelopes held") != std::string::npos;
        }
        EXPECT_EQ(held_lines, c.held > 0 ? 1 : 0) << "one line when the holding begins, naming the cause";
        EXPECT_EQ(written_lines, c.held > 0 ? 1 : 0);
    }
}

// The bound counts bytes held now: once the disk took the held lines, the next episode has the whole
// bound again, and the dropped count goes on.
TEST_F(OutboxDiskTest, TheBoundIsForWhatIsHeldNowNotForEveryEpisode) {
    upload::Limits limits;
    limits.memory_hold_max_bytes = 2 * (envelope(22).size() + 1);  // two of the longest
    outbox_.set_limits(limits);
    for (int episode = 0; episode < 3; episode++) {
        SCOPED_TRACE(episode);
        g_disk_error = kDiskFull;
        const int base = 10 * episode;
        EXPECT_EQ(append(base + 1), 0);
        EXPECT_EQ(append(base + 2), 0);
        std::string why;
        int err = 0;
        EXPECT_EQ(append(base + 3, &err, &why), NOX_UPLOAD_WRITE_FAILED);
        EXPECT_NE(why.find("reach memory_hold_max_bytes"), std::string::npos) << why;
        EXPECT_NE(why.find("dropped so far: " + std::to_string(episode + 1)), std::string::npos) << why;
        g_disk_error = 0;
        EXPECT_EQ(outbox_.flush_held(), 0u);
    }
    EXPECT_EQ(root_.outbox_lines(), lines({1, 2, 11, 12, 21, 22}));
    EXPECT_EQ(outbox_.figures().hold_dropped_envelopes, 3u);
}

std::string position_text(const bt::TempRoot &root) {
    return bt::read_file(root.outbox_dir() / agent_layout::kPositionName);
}

// The position is one record of fixed size from the outbox's opening on, rewritten in place by each
// store: the file keeps its blocks (a second name of it sees every store), so storing it needs no free
// block. A full disk leaves it storable; a read-only one is named as such.
TEST_F(OutboxDiskTest, ThePositionIsARecordRewrittenInPlace) {
    ASSERT_EQ(append(1), 0);
    ASSERT_EQ(append(2), 0);
    const fs::path pos = root_.outbox_dir() / agent_layout::kPositionName;
    EXPECT_EQ(position_text(root_), std::string(upload::kPositionRecordBytes - 1, ' ') + "\n");
    const fs::path alias = root_.outbox_dir() / "position-alias";
    std::error_code ec;
    fs::create_hard_link(pos, alias, ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();

    std::string why;
    upload::Batch b;
    ASSERT_EQ(outbox_.next_batch(1, 1 << 20, &b, &why), 1) << why;
    ASSERT_EQ(outbox_.commit(b, true, &why), 0) << why;
    const std::string want = upload::position_record(bt::kFirstSegment, envelope(1).size() + 1);
    EXPECT_EQ(want.size(), upload::kPositionRecordBytes);
    EXPECT_EQ(position_text(root_), want);
    EXPECT_EQ(bt::read_file(alias), want) << "the record was replaced, not rewritten in place";

    g_disk_error = kReadOnly;
    ASSERT_EQ(outbox_.next_batch(1, 1 << 20, &b, &why), 1) << why;
    EXPECT_EQ(outbox_.commit(b, true, &why), -1);
    EXPECT_NE(why.find("cannot store "), std::string::npos) << why;
    EXPECT_NE(why.find("the disk is read-only"), std::string::npos) << why;
    EXPECT_EQ(position_text(root_), want);
    g_disk_error = 0;
    EXPECT_EQ(outbox_.store_position(&why), 0) << why;
    EXPECT_EQ(bt::read_file(alias), upload::position_record(bt::kFirstSegment, 2 * (envelope(1).size() + 1)));
}

// What a position file holds when the outbox opens: where delivery starts, and whether the log says the
// file could not be used. An earlier version's file is still read (an upgrade sends nothing again) and
// becomes a record; a torn record counts as unreadable: delivery starts from the oldest segment.
TEST_F(OutboxDiskTest, APositionFileIsReadInEveryFormItMayHave) {
    const size_t line = envelope(1).size() + 1;
    const std::string first = bt::kFirstSegment;
    std::string torn = upload::position_record(first, line);
    torn[first.size() + 1] = torn[first.size() + 1] == '9' ? '8' : '9';  // the offset's first digit
    const struct {
        const char *label;
        std::string text;
        int first_seq;    // of the first batch read
        bool said;        // a LOG_ERR line about the position
        std::string now;  // the file afterwards
    } cases[] = {
        {"an earlier version's file", first + " " + std::to_string(line) + "\n", 2, false,
         upload::position_record(first, line)},
        {"a record", upload::position_record(first, 2 * line), 3, false,
         upload::position_record(first, 2 * line)},
        {"a torn record", torn, 1, true, torn},
        {"blanks: nothing stored yet", std::string(upload::kPositionRecordBytes - 1, ' ') + "\n", 1, false,
         std::string(upload::kPositionRecordBytes - 1, ' ') + "\n"},
        {"no file", std::string(), 1, false, std::string(upload::kPositionRecordBytes - 1, ' ') + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        bt::LogCapture log;
        bt::TempRoot root;
        bt::write_file(root.outbox_dir() / first,
                       envelope(1) + "\n" + envelope(2) + "\n" + envelope(3) + "\n");
        if (!c.text.empty()) bt::write_file(root.outbox_dir() / agent_layout::kPositionName, c.text);
        upload::Outbox outbox;
        std::string why;
        ASSERT_EQ(outbox.ensure_open(bt::utf8(root.path()), &why), 0) << why;
        upload::Batch b;
        ASSERT_EQ(outbox.next_batch(1, 1 << 20, &b, &why), 1) << why;
        EXPECT_EQ(b.data, envelope(c.first_seq) + "\n");
        int said = 0;
        for (const bt::LogLine &l : log.lines("outbox.cpp")) said += l.severity == "LOG_ERR";
        EXPECT_EQ(said, c.said ? 1 : 0);
        EXPECT_EQ(position_text(root), c.now);
    }
}

// The sender on a disk that refuses its status file: the status is kept in memory (one LOG_ERR line),
// delivery goes on, and the first write that works again carries every figure, the held envelopes'
// among them.
TEST_F(OutboxDiskTest, TheStatusIsKeptInMemoryWhileTheDiskRefusesIt) {
    bt::write_file(root_.path() / "etc" / "upload.conf", "url = http://127.0.0.1:9/\n");
    ManualClock clock;
    std::vector<std::string> bodies;
    upload::SenderDeps d;
    d.outbox = &outbox_;
    d.clock = &clock;
    d.transport = [&bodies](const upload::Settings &, std::string *) {
        return std::unique_ptr<upload::Transport>(new Taker(&bodies));
    };
    d.read_file = upload::read_small_file;
    const std::string r = root();
    d.root = [r] { return r; };
    upload::Sender sender(std::move(d));
    ASSERT_EQ(append(1), 0);
    auto steps = [&] {
        for (int i = 0; i < 20; i++) {
            const int64_t wait = sender.step();
            clock.now += wait > 0 ? wait : 1;
        }
    };
    steps();
    const fs::path status = root_.outbox_dir() / agent_layout::kStatusName;
    const std::string before = bt::read_file(status);
    ASSERT_NE(before.find("\"delivered_envelopes\":\t1"), std::string::npos) << before;

    g_disk_error = kReadOnly;
    ASSERT_EQ(append(2), 0);  // held
    clock.now += upload::kStatusHeartbeatMs;
    steps();
    EXPECT_EQ(bt::read_file(status), before) << "written while the disk refuses it";
    EXPECT_EQ(log_count("LOG_ERR", ""), 1);  // the holding
    int kept = 0;
    for (const bt::LogLine &l : log_.lines("sender.cpp"))
        kept += l.severity == "LOG_ERR" &&
                l.text.find("the delivery status is kept in memory") != std::string::npos &&
                l.text.find("read-only") != std::string::npos;
    EXPECT_EQ(kept, 1);

    g_disk_error = 0;
    EXPECT_EQ(outbox_.flush_held(), 0u);
    clock.now += upload::kStatusHeartbeatMs;
    steps();
    nox::json_ptr j(cJSON_Parse(bt::read_file(status).c_str()));
    ASSERT_TRUE(j);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "delivered_envelopes")->valuedouble, 2);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "held_envelopes")->valuedouble, 0);
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "hold_dropped_envelopes")->valuedouble, 0);
    EXPECT_EQ(bodies.size(), 2u);
}

// Envelopes held in memory are taken, so they count as accepted, and the oldest of them is the oldest
// queued while the disk holds none; what the bound or another error refuses is not accepted.
TEST_F(OutboxDiskTest, HeldEnvelopesAreAcceptedAndTheFirstOfThemIsTheOldestQueued) {
    auto put = [&](int64_t ms) {
        const std::string e = "{\"send_timestamp\":" + std::to_string(ms) + ",\"message\":\"xxxxxxxxxx\"}";
        int err = 0;
        std::string why;
        return outbox_.append(root(), e.data(), static_cast<uint32_t>(e.size()), &err, &why);
    };
    upload::Limits limits;
    limits.memory_hold_max_bytes =
        2 * (std::string("{\"send_timestamp\":1000000000001,\"message\":\"xxxxxxxxxx\"}").size() + 1);
    outbox_.set_limits(limits);
    g_disk_error = kDiskFull;
    EXPECT_EQ(put(1000000000001), 0);
    EXPECT_EQ(put(1000000000002), 0);
    EXPECT_NE(put(1000000000003), 0);  // beyond the bound
    upload::Figures f = outbox_.figures();
    EXPECT_EQ(f.held_envelopes, 2u);
    EXPECT_EQ(f.queued_envelopes, 0u);
    EXPECT_EQ(f.accepted_envelopes, 2u);
    EXPECT_EQ(f.oldest_queued_ms, 1000000000001);
    g_disk_error = 0;
    EXPECT_EQ(outbox_.flush_held(), 0u);
    g_disk_error = kOtherError;
    EXPECT_NE(put(1000000000004), 0);  // refused at once
    f = outbox_.figures();
    EXPECT_EQ(f.queued_envelopes, 2u);
    EXPECT_EQ(f.accepted_envelopes, 2u);
    EXPECT_EQ(f.oldest_queued_ms, 1000000000001);
}

}  // namespace
