// The upload plug-in's outbox on a real folder in a temporary agent root, without a sender: replay files
// put back while it is open, found at the next look in number order however coarse the folder's time is,
// and a folder removed under it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "bridge_test_support.h"
#include "outbox.h"

namespace {

namespace fs = std::filesystem;

std::string envelope(int seq) {
    return "{\"host_uuid\":\"7\",\"seq_id\":\"" + std::to_string(seq) + "\",\"send_time\":\"t\"}";
}

class OutboxTest : public ::testing::Test {
  protected:
    void append(int seq) {
        const std::string e = envelope(seq);
        int err = 0;
        std::string why;
        ASSERT_EQ(outbox_.append(root(), e.data(), static_cast<uint32_t>(e.size()), &err, &why), 0) << why;
    }
    std::string root() const { return bt::utf8(root_.path()); }
    // A replay file as host-state-ctl replay-rejected leaves it: written aside, then renamed in.
    void put_back(uint64_t num, const std::vector<int> &seqs) {
        std::string text;
        for (int s : seqs) text += envelope(s) + "\n";
        const fs::path aside = root_.path() / "replay.tmp";
        bt::write_file(aside, text);
        fs::rename(aside, root_.outbox_dir() / agent_layout::replay_name(num));
    }
    // One poll of the sender: the poll's time passes on the outbox's clock, then it looks again.
    void poll() {
        now_ += 2000;
        std::string why;
        ASSERT_EQ(outbox_.rescan(&why), 0) << why;
    }
    // The seq_id of every line still queued, in delivery order (the queue is delivered meanwhile).
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        upload::Batch b;
        std::string why;
        while (outbox_.next_batch(1, 1 << 20, &b, &why) == 1) {
            out.push_back(upload::seq_id_of(b.data.data(), b.data.size()));
            if (outbox_.commit(b, true, &why) != 0) break;
        }
        return out;
    }

    bt::TempRoot root_;
    int64_t now_ = 5000;
    upload::Outbox outbox_{[this] { return now_; }};
};

// Replays go before the segments: those found in one look in the order of their numbers, after the
// replays already queued (a later one with a lower number included); a replay already known is not taken
// twice however often the folder is looked at.
TEST_F(OutboxTest, ReplaysPutBackGoFirstInNumberOrderAndOnlyOnce) {
    append(1);
    put_back(9, {90});
    put_back(3, {30, 31});
    poll();
    put_back(5, {50});
    for (int i = 0; i < 3; i++) poll();
    EXPECT_EQ(outbox_.figures().segments, 4u);
    EXPECT_EQ(outbox_.figures().queued_envelopes, 5u);
    EXPECT_EQ(drain(), (std::vector<std::string>{"30", "31", "90", "50", "1"}));
}

// A name added within the folder time's granularity of the listing before it leaves the folder's time as
// it was: the look a poll later lists the folder once more and finds it. Once the folder has been quiet,
// each new name (which moves the folder's time) is found at the next poll.
TEST_F(OutboxTest, AReplayPutBackIsFoundAtTheNextPollEvenWhenTheFolderTimeStaysTheSame) {
    append(1);
    const fs::path dir = root_.outbox_dir();
    std::error_code ec;
    const fs::file_time_type listed = fs::last_write_time(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    poll();
    put_back(7, {70});
    fs::last_write_time(dir, listed, ec);  // a file system whose clock did not move meanwhile
    SCOPED_TRACE(ec ? "the folder's time moved: " + ec.message() : "the folder's time was put back");
    poll();
    EXPECT_EQ(outbox_.figures().segments, 2u);
    for (int i = 0; i < 3; i++) poll();
    put_back(8, {80});
    poll();
    EXPECT_EQ(drain(), (std::vector<std::string>{"70", "80", "1"}));
}

// The status file replaced while the folder is quiet moves the folder's time; a name that came in just
// before (its own change of the time lost in the same tick) is still found at the next poll.
TEST_F(OutboxTest, AReplayPutBackJustBeforeTheStatusIsWrittenIsFoundAtTheNextPoll) {
    append(1);
    poll();
    poll();  // the folder is quiet: polls no longer list it
    const fs::path dir = root_.outbox_dir();
    std::error_code ec;
    const fs::file_time_type quiet = fs::last_write_time(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    put_back(7, {70});
    fs::last_write_time(dir, quiet, ec);
    SCOPED_TRACE(ec ? "the folder's time moved: " + ec.message() : "the folder's time was put back");
    std::string why;
    ASSERT_TRUE(outbox_.store_file(agent_layout::kStatusName, "{}\n", &why)) << why;
    poll();
    EXPECT_EQ(drain(), (std::vector<std::string>{"70", "1"}));
}

// The outbox folder removed under a running agent is made again for the next envelope.
TEST_F(OutboxTest, AnOutboxFolderRemovedWhileRunningIsMadeAgain) {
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

// The send time of an envelope's head: a top-level member before "message", never text inside a value.
TEST(SendTime, TheSendTimestampMemberBeforeTheMessageOnly) {
    const struct {
        std::string head;
        int64_t ms;
    } cases[] = {
        {"{\"send_time\":\"t\",\"send_timestamp\":1798070400000,\"host_uuid\":\"7\",\"message\":\"x\"}",
         1798070400000},
        {"{\"send_timestamp\":1798070400123}", 1798070400123},
        {"{ \"send_timestamp\" : 42 , \"message\":1}", 42},
        {"{\"message\":\"x\",\"send_timestamp\":1798070400000}", 0},
        {"{\"host_ip\":\"\\\",\\\"send_timestamp\\\":5\",\"send_timestamp\":7,\"message\":1}", 7},
        {"{\"note\":\"a,\\\"send_timestamp\\\":5\",\"message\":1}", 0},
        {"{\"send_timestamp\":\"soon\",\"message\":1}", 0},
        {"{\"send_timestamp\":-5,\"message\":1}", 0},
        {"{\"send_timestamp\":1.5,\"message\":1}", 0},
        {"{\"send_timestamp\":12345678901234567,\"message\":1}", 0},
        {"{\"send_timestamp\":1798070400000", 0},  // cut off: the number may go on
        {"{\"seq_id\":\"1\"}", 0},
        {"", 0},
        {"{\"pad\":\"" + std::string(upload::kEnvelopeHeadBytes, 'x') + "\",\"send_timestamp\":9}", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        // Exactly the bytes given, on the heap: a read past them is seen by AddressSanitizer.
        std::unique_ptr<char[]> buf(new char[c.head.size() + 1]);
        memcpy(buf.get(), c.head.data(), c.head.size());
        EXPECT_EQ(upload::send_time_of(buf.get(), c.head.size()), c.ms);
    }
}

// The oldest queued send time is read when the queue's front moves, not at every look: a front line
// changed on disk in place (same length) shows only after the position moved past it and back to another.
TEST_F(OutboxTest, TheOldestQueuedSendTimeIsReadOnlyWhenTheFrontMoves) {
    EXPECT_EQ(outbox_.figures().oldest_queued_ms, 0);
    for (const char *e : {"{\"send_timestamp\":1000000000001,\"seq_id\":\"1\",\"message\":\"a\"}",
                          "{\"send_timestamp\":1000000000002,\"seq_id\":\"2\",\"message\":\"b\"}"}) {
        int err = 0;
        std::string why;
        ASSERT_EQ(outbox_.append(root(), e, static_cast<uint32_t>(strlen(e)), &err, &why), 0) << why;
    }
    EXPECT_EQ(outbox_.figures().oldest_queued_ms, 1000000000001);
    const fs::path seg = root_.outbox_dir() / bt::kFirstSegment;
    std::string text = bt::read_file(seg);
    text.replace(text.find("1000000000001"), 13, "1000000000009");
    bt::write_file(seg, text);
    EXPECT_EQ(outbox_.figures().oldest_queued_ms, 1000000000001);  // the same front: not read again
    upload::Batch b;
    std::string why;
    ASSERT_EQ(outbox_.next_batch(1, 1 << 20, &b, &why), 1) << why;
    ASSERT_EQ(outbox_.commit(b, true, &why), 0) << why;
    EXPECT_EQ(outbox_.figures().oldest_queued_ms, 1000000000002);
    ASSERT_EQ(outbox_.next_batch(1, 1 << 20, &b, &why), 1) << why;
    ASSERT_EQ(outbox_.commit(b, true, &why), 0) << why;
    EXPECT_EQ(outbox_.figures().oldest_queued_ms, 0);
    EXPECT_EQ(outbox_.figures().accepted_envelopes, 2u);
}

}  // namespace
