// The outbox's cleanup paths, reached by failing one step at the platform's system call table: an append
// whose write or sync fails leaves the segment cut back to its old size and answers its status (a full disk
// holds the line in memory instead, written before the next one); a position store that fails leaves the
// old position and no temporary file, and is stored by the next try.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "bridge_test_support.h"
#include "nox_siblings.h"
#include "os_faults.h"
#include "outbox.h"

namespace {

namespace fs = std::filesystem;
using os_faults::fail;
using os_faults::fail_half;

// Appends to an open segment: `code` is the NOX_UPLOAD_* status append answers, 0 where the failure is a
// full disk (the line is held in memory). A short write that names no error counts as a full disk on
// Windows; on POSIX the rest is written once more to learn the cause (here it goes through: a file limit).
std::vector<ReplaceFault> append_faults() {
#ifdef _WIN32
    return {
        fail("the disk is full", "WriteFile", 1, 0),
        fail_half("the disk takes half of the line", "WriteFile", 1, 0),
        fail("the flush to disk fails", "FlushFileBuffers", 1, NOX_UPLOAD_SYNC_FAILED),
    };
#else
    return {
        fail("the disk is full", "writev", 1, 0),
        fail_half("the disk takes half of the line", "writev", 1, NOX_UPLOAD_WRITE_FAILED),
        fail("the sync fails", "fdatasync", 1, NOX_UPLOAD_SYNC_FAILED),
    };
#endif
}

// Storing the sender's position (its fixed-size record written again in place): `replaced` when the step
// fails after the new record was written (its sync).
std::vector<ReplaceFault> position_faults() {
#ifdef _WIN32
    return {
        fail("the record cannot be opened", "CreateFileW", 1, -1),
        fail("the write fails", "WriteFile", 1, -1),
        fail("the flush to disk fails", "FlushFileBuffers", 1, -1, true),
    };
#else
    return {
        fail("the record cannot be opened", "openat", 1, -1),
        fail("the write fails", "write", 1, -1),
        fail("the sync fails", "fdatasync", 1, -1, true),
    };
#endif
}

std::string contents(const fs::path &p) {
    return bt::read_file(p);
}

std::string line(int seq) {
    return "{\"seq_id\":\"" + std::to_string(seq) + "\",\"message\":\"m\"}";
}

class OutboxFaults : public ::testing::Test {
  protected:
    void TearDown() override { os_set_syscall(nullptr, nullptr); }

    int append(upload::Outbox *ob, const bt::TempDir &dir, int seq) {
        const std::string text = line(seq);
        int err = 0;
        std::string why;
        return ob->append(bt::utf8(dir.path()), text.data(), static_cast<uint32_t>(text.size()), &err, &why);
    }

    static fs::path outbox(const bt::TempDir &dir) { return dir.path() / "var" / "outbox"; }
};

TEST_F(OutboxFaults, AFailedAppendCutsTheSegmentBackAndAnswersItsStatus) {
    for (const ReplaceFault &f : append_faults()) {
        SCOPED_TRACE(f.label);
        bt::TempDir dir;
        upload::Outbox ob;
        ASSERT_EQ(append(&ob, dir, 1), 0);
        const fs::path segment = outbox(dir) / bt::kFirstSegment;
        const std::string before = contents(segment);
        ASSERT_EQ(before, line(1) + "\n");

        const bool held = f.code == 0;
        f.arm();
        EXPECT_EQ(append(&ob, dir, 2), f.code);
        const int hits = f.hits();
        os_set_syscall(nullptr, nullptr);
        EXPECT_EQ(hits, 1) << "the step did not fail where the case says";
        EXPECT_EQ(contents(segment), before) << "nothing of the failed line stays";
        EXPECT_EQ(ob.figures().held_envelopes, held ? 1u : 0u);

        ASSERT_EQ(append(&ob, dir, 3), 0);
        EXPECT_EQ(contents(segment), before + (held ? line(2) + "\n" : std::string()) + line(3) + "\n")
            << "a held line goes in first";
        EXPECT_EQ(ob.figures().queued_envelopes, held ? 3u : 2u);
    }
}

TEST_F(OutboxFaults, AFailedPositionStoreKeepsTheOldOneAndIsStoredByTheNextTry) {
    for (const ReplaceFault &f : position_faults()) {
        SCOPED_TRACE(f.label);
        bt::TempDir dir;
        upload::Outbox ob;
        for (int seq = 1; seq <= 3; seq++) ASSERT_EQ(append(&ob, dir, seq), 0);
        upload::Batch b;
        std::string why;
        ASSERT_EQ(ob.next_batch(1, 1 << 20, &b, &why), 1) << why;
        ASSERT_EQ(ob.commit(b, true, &why), 0) << why;
        const fs::path position = outbox(dir) / agent_layout::kPositionName;
        const std::string first = contents(position);
        ASSERT_FALSE(first.empty());

        ASSERT_EQ(ob.next_batch(1, 1 << 20, &b, &why), 1) << why;
        f.arm();
        why.clear();
        EXPECT_EQ(ob.commit(b, true, &why), f.code);
        const int hits = f.hits();
        os_set_syscall(nullptr, nullptr);
        EXPECT_EQ(hits, 1) << "the step did not fail where the case says";
        EXPECT_FALSE(why.empty());
        if (f.replaced) {
            EXPECT_NE(contents(position), first);
        } else {
            EXPECT_EQ(contents(position), first);
        }
        EXPECT_FALSE(fs::exists(position.string() + ".tmp"));

        ASSERT_EQ(ob.store_position(&why), 0) << why;
        const std::string second = contents(position);
        EXPECT_NE(second, first);
        ASSERT_EQ(ob.next_batch(1, 1 << 20, &b, &why), 1) << why;
        EXPECT_NE(b.data.find("\"seq_id\":\"3\""), std::string::npos)
            << "delivery goes on after the stored batch";
    }
}

}  // namespace
