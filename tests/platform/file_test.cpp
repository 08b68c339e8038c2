// The platform's regular files (nox_file.h) against the real file system: what an open answers for each
// kind of thing at a name, that nothing blocks on a FIFO, that a temp file left at a replace's name is
// removed without being followed, and reads whole with their limit.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "nox_file.h"
#include "os.h"
#include "wyr_runtime.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("nox_file_test." + std::to_string(stamp));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        folder_.path = dir_.u8string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const char *name, const std::string &text) const {
        std::FILE *f = std::fopen((dir_ / name).string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string full(const char *name) const { return (dir_ / name).u8string(); }

    fs::path dir_;
    nox::FileDir folder_;
};

// What stands at the name, and whether the platform can make it here.
enum class Kind { kRegular, kMissing, kFolder, kLinkToRegular, kFifo, kDevice };

bool make(const fs::path &dir, Kind kind, std::string *name) {
    *name = "thing";
    const fs::path p = dir / *name;
    std::error_code ec;
    switch (kind) {
        case Kind::kRegular: {
            std::FILE *f = std::fopen(p.string().c_str(), "wb");
            if (f == nullptr) return false;
            std::fputs("abc", f);
            std::fclose(f);
            return true;
        }
        case Kind::kMissing:
            return true;
        case Kind::kFolder:
            return fs::create_directory(p, ec);
        case Kind::kLinkToRegular: {
            std::FILE *f = std::fopen((dir / "target").string().c_str(), "wb");
            if (f == nullptr) return false;
            std::fputs("abc", f);
            std::fclose(f);
            fs::create_symlink(dir / "target", p, ec);
            return !ec;
        }
        case Kind::kFifo:
#ifdef _WIN32
            return false;
#else
            return mkfifo(p.c_str(), 0600) == 0;
#endif
        case Kind::kDevice:
#ifdef _WIN32
            *name = "NUL";
#else
            *name = "/dev/null";
#endif
            return true;
    }
    return false;
}

TEST_F(FileTest, AnOpenAnswersWhatStandsAtTheNameAndNeverBlocks) {
    const struct {
        const char *label;
        Kind kind;
        unsigned flags;
        nox::FileOpen want;
    } cases[] = {
        {"a regular file, read", Kind::kRegular, nox::kFileRead, nox::FileOpen::kOk},
        {"a regular file, appended to", Kind::kRegular, nox::kFileWrite, nox::FileOpen::kOk},
        {"nothing, read", Kind::kMissing, nox::kFileRead, nox::FileOpen::kMissing},
        {"nothing, made", Kind::kMissing, nox::kFileWrite | nox::kFileCreate, nox::FileOpen::kOk},
        {"a folder, read", Kind::kFolder, nox::kFileRead, nox::FileOpen::kNotRegular},
        {"a folder, written", Kind::kFolder, nox::kFileWrite | nox::kFileCreate, nox::FileOpen::kNotRegular},
        {"a link, read", Kind::kLinkToRegular, nox::kFileRead, nox::FileOpen::kLink},
        {"a link, written", Kind::kLinkToRegular, nox::kFileWrite | nox::kFileCreate, nox::FileOpen::kLink},
        {"a link, followed", Kind::kLinkToRegular, nox::kFileRead | nox::kFileFollow, nox::FileOpen::kOk},
        {"a FIFO without a writer, read", Kind::kFifo, nox::kFileRead, nox::FileOpen::kNotRegular},
        {"a FIFO without a reader, written", Kind::kFifo, nox::kFileWrite, nox::FileOpen::kNotRegular},
        {"a FIFO, followed", Kind::kFifo, nox::kFileRead | nox::kFileFollow, nox::FileOpen::kNotRegular},
        {"a device, read", Kind::kDevice, nox::kFileRead | nox::kFileFollow, nox::FileOpen::kNotRegular},
        {"a device, written", Kind::kDevice, nox::kFileWrite | nox::kFileFollow, nox::FileOpen::kNotRegular},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string name;
        if (!make(dir_, c.kind, &name)) {
            std::printf("not here: %s\n", c.label);
            continue;
        }
        const nox::FileDir *in =
            name.find_first_of("/:") == std::string::npos && name != "NUL" ? &folder_ : nullptr;
        nox::File f;
        nox::FileId id;
        int err = 0;
        EXPECT_EQ(f.open(in, name, c.flags, 0640, &id, &err), c.want) << "error " << err;
        EXPECT_EQ(f.is_open(), c.want == nox::FileOpen::kOk);
        if (c.want != nox::FileOpen::kOk) continue;
        EXPECT_TRUE(id.regular);
        EXPECT_TRUE(id.owner_is_me);
        EXPECT_EQ(f.created(), c.kind == Kind::kMissing);
        EXPECT_EQ(id.size, c.kind == Kind::kMissing ? 0u : 3u);
        nox::FileId again;
        ASSERT_EQ(nox::file_stat(in, name, true, &again, nullptr, &err), 1);
        EXPECT_EQ(again.inode, id.inode);
        EXPECT_EQ(again.device, id.device);
    }
}

TEST_F(FileTest, ReadAllTakesAFileUpToItsLimitAndNoMore) {
    write("f", "0123456789");
    const struct {
        size_t max;
        int want;
    } cases[] = {{10, 1}, {100, 1}, {9, -2}, {0, -2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        nox::File f;
        int err = 0;
        ASSERT_EQ(f.open(&folder_, "f", nox::kFileRead, 0, nullptr, &err), nox::FileOpen::kOk);
        std::string out = "old";
        EXPECT_EQ(f.read_all(c.max, &out, &err), c.want);
        EXPECT_EQ(out, c.want == 1 ? "0123456789" : "");
    }
    std::string out;
    EXPECT_EQ(nox::file_read_small(full("f"), 10, &out), 1);
    EXPECT_EQ(out, "0123456789");
    EXPECT_EQ(nox::file_read_small(full("f"), 9, &out), -1);
    EXPECT_EQ(nox::file_read_small(full("none"), 9, &out), 0);
}

TEST_F(FileTest, AppendsGoAtTheEndAndReplacesLeaveOneFile) {
    nox::File f;
    nox::FileId id;
    int err = 0;
    ASSERT_EQ(f.open(&folder_, "seg", nox::kFileWrite | nox::kFileCreate, 0640, &id, &err),
              nox::FileOpen::kOk);
    ASSERT_EQ(f.append_durable(0, "one", 3, '\n', &err), 0);
    ASSERT_EQ(f.append_durable(4, "two", 3, '\n', &err), 0);
    f.close();
    std::string out;
    ASSERT_EQ(nox::file_read_small(full("seg"), 100, &out), 1);
    EXPECT_EQ(out, "one\ntwo\n");

    ASSERT_EQ(nox::file_replace(folder_, "seg", "new", 3, 0600, true, &err), 0);
    ASSERT_EQ(nox::file_read_small(full("seg"), 100, &out), 1);
    EXPECT_EQ(out, "new");
    EXPECT_FALSE(fs::exists(dir_ / "seg.tmp"));
    EXPECT_EQ(nox::file_remove(&folder_, "seg", &err), 1);
    EXPECT_EQ(nox::file_remove(&folder_, "seg", &err), 0);
}

#ifndef _WIN32
// Whatever stands at the temp name of a replace (a link to a file of someone else's, left there to be
// written through) is removed as itself: what it names is never touched.
TEST_F(FileTest, ALinkAtTheTempNameIsRemovedNotFollowed) {
    write("victim", "keep");
    fs::create_symlink(dir_ / "victim", dir_ / "state.tmp");
    int err = 0;
    ASSERT_EQ(nox::file_replace(folder_, "state", "mine", 4, 0640, true, &err), 0);
    std::string out;
    ASSERT_EQ(nox::file_read_small(full("victim"), 100, &out), 1);
    EXPECT_EQ(out, "keep");
    ASSERT_EQ(nox::file_read_small(full("state"), 100, &out), 1);
    EXPECT_EQ(out, "mine");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "state.tmp")));
    struct stat st;
    ASSERT_EQ(stat(full("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A FIFO put at the sequence file's name is refused at once: the read never waits for a writer.
TEST_F(FileTest, AFifoAtTheSequenceFileDoesNotHangItsRead) {
    char saved[4096];
    ASSERT_EQ(wyr_get_agent_root(saved, sizeof saved), 0);
    const fs::path root = dir_ / "root";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "var" / "data");
    ASSERT_EQ(wyr_set_agent_root(root.u8string().c_str()), 0);
    const std::string seq = (root / "var" / "data" / "seq_temp.log").string();
    ASSERT_EQ(mkfifo(seq.c_str(), 0600), 0);
    char buf[32];
    size_t got = 7;
    EXPECT_EQ(os_file_read(seq.c_str(), buf, sizeof buf, &got), -3);
    EXPECT_EQ(got, 0u);
    // A save puts a regular file in its place.
    EXPECT_EQ(os_file_replace(seq.c_str(), "5", 1), 0);
    EXPECT_EQ(os_file_read(seq.c_str(), buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "5");
    wyr_set_agent_root(saved);
}
#endif

}  // namespace
