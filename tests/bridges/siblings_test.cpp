// The sibling plug-ins on their own, loaded from a temporary ROOT/bin as the bridges load them: the upload
// plug-in's outbox lines, the process capture plug-in's digests and cache.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "nox_siblings.h"
#include "sibling_test_support.h"
#include "wyrbase.h"

namespace {

namespace fs = std::filesystem;

// ---- upload ----------------------------------------------------------------------------------------------

class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install(NOX_UPLOAD_SIB, "nox_upload2mgr.2");
        lib_ = dll_open("nox_upload2mgr.2.dll");
        ASSERT_NE(lib_, nullptr);
        upload_ = reinterpret_cast<decltype(&_upload2mgr)>(dll_get_addr(lib_, "_upload2mgr"));
        ASSERT_NE(upload_, nullptr);
    }
    void TearDown() override {
        if (lib_ == nullptr) return;
        // The sender the first upload started: stopped, so that nothing holds the temporary root.
        auto stop =
            reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(lib_, "nox_upload2mgr_uninit"));
        if (stop != nullptr) stop();
        dll_close(lib_);
    }

    bt::LogCapture log_;
    bt::TempRoot root_;
    void *lib_ = nullptr;
    decltype(&_upload2mgr) upload_ = nullptr;
};

struct UploadCase {
    const char *label;
    int32_t one;
    const char *text;
    uint32_t len;
    int32_t one2;
    int32_t status;
};

TEST_F(UploadTest, RefusesWhatIsNotOneEnvelopeLine) {
    const UploadCase cases[] = {
        {"null text", 1, nullptr, 4, 1, NOX_UPLOAD_BAD_ARGUMENT},
        {"first constant not 1", 0, "{}", 2, 1, NOX_UPLOAD_BAD_ARGUMENT},
        {"second constant not 1", 1, "{}", 2, 2, NOX_UPLOAD_BAD_ARGUMENT},
        {"empty text", 1, "", 0, 1, NOX_UPLOAD_REFUSED},
        {"line feed inside", 1, "{\"a\":\n1}", 8, 1, NOX_UPLOAD_REFUSED},
        {"line feed at the end", 1, "{}\n", 3, 1, NOX_UPLOAD_REFUSED},
        {"carriage return", 1, "{}\r", 3, 1, NOX_UPLOAD_REFUSED},
        {"NUL within the length", 1, "{}\0{}", 5, 1, NOX_UPLOAD_REFUSED},
    };
    for (const UploadCase &c : cases) {
        EXPECT_EQ(upload_(c.one, c.text, c.len, c.one2), c.status) << c.label;
    }
    EXPECT_TRUE(root_.outbox_text().empty());
    EXPECT_EQ(log_.lines("upload_plugin.cpp").size(), 5u);  // one line per refused text
    EXPECT_EQ(log_.count("LOG_ERR", "upload refused: an envelope of 5 bytes is not one line of text",
                         "upload_plugin.cpp"),
              1);
}

TEST_F(UploadTest, AppendsEachTextAsOneLineAndMakesTheOutbox) {
    ASSERT_FALSE(fs::exists(root_.path() / "var"));
    EXPECT_EQ(upload_(1, "{\"n\":1}", 7, 1), 0);
    // Only `len` bytes count: the text need not be terminated there.
    EXPECT_EQ(upload_(1, "{\"n\":2}garbage", 7, 1), 0);
    EXPECT_EQ(root_.outbox_text(), "{\"n\":1}\n{\"n\":2}\n");
}

// A folder someone made at the next segment's name is passed over: the envelope goes into the next name.
TEST_F(UploadTest, ASegmentNameThatIsNotAFileIsPassedOver) {
    fs::create_directories(root_.outbox_dir() / bt::kFirstSegment);
    EXPECT_EQ(upload_(1, "{}", 2, 1), 0);
    EXPECT_TRUE(fs::is_directory(root_.outbox_dir() / bt::kFirstSegment));
    EXPECT_EQ(bt::read_file(root_.outbox_dir() / agent_layout::segment_name(2)), "{}\n");
}

#ifdef _WIN32
// A link (a reparse point) planted as the outbox folder, to a folder that others may write in, is not
// followed: nothing is written through it, and the log says what was refused. (POSIX:
// siblings_posix_test.cpp.)
TEST_F(UploadTest, OutboxFolderThatIsAReparsePointIsRefused) {
    bt::TempDir outside;
    std::error_code ec;
    fs::create_directories(root_.path() / "var");
    fs::create_directory_symlink(outside.path(), root_.outbox_dir(), ec);
    if (ec) GTEST_SKIP() << "cannot make a directory link here: " << ec.message();
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL everyone = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &everyone, &defaulted);
    const std::wstring out_w = outside.path().wstring();
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t *>(out_w.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, everyone, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(sd);
    EXPECT_EQ(upload_(1, "{}", 2, 1), NOX_UPLOAD_NO_OUTBOX);
    EXPECT_TRUE(fs::is_empty(outside.path())) << "written through the link";
    bool said = false;
    for (const bt::LogLine &l : log_.lines("upload_plugin.cpp"))
        said = said || l.text.find("is a link to ") != std::string::npos;
    EXPECT_TRUE(said);
}
#endif

// Lines of every size from many threads at once come out whole and unmixed.
TEST_F(UploadTest, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string line = sibt::envelope_line(t, i);
                if (upload_(1, line.data(), static_cast<uint32_t>(line.size()), 1) != 0)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::string> lines = root_.outbox_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string &line : lines) {
        int t = -1, i = -1;
        ASSERT_TRUE(sibt::parse_envelope_line(line, &t, &i)) << line.substr(0, 80);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each thread's lines in its own order
    }
}

// ---- process capture
// ----------------------------------------------------------------------------------------

// The monotonic clock the plug-in's revalidation window reads while a test runs; it stands still unless a
// test moves it.
std::atomic<int64_t> g_md5_now{1'000'000'000'000};

int64_t md5_test_clock() {
    return g_md5_now.load();
}

// How long after a check of a path its cached digest is answered without checking again.
constexpr int64_t kWindowNs = 1'000'000'000;

class Md5Test : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install(NOX_CAP_SIB, "nox_cap_process.4");
        lib_ = dll_open("nox_cap_process.4.dll");
        ASSERT_NE(lib_, nullptr);
        md5_ = reinterpret_cast<decltype(&get_md5_info)>(dll_get_addr(lib_, "get_md5_info"));
        init_ = reinterpret_cast<decltype(&_init_process_info)>(dll_get_addr(lib_, "_init_process_info"));
        clear_ = reinterpret_cast<decltype(&_md5_cache_clear)>(dll_get_addr(lib_, "_md5_cache_clear"));
        stats_ = reinterpret_cast<decltype(&_md5_cache_stats)>(dll_get_addr(lib_, "_md5_cache_stats"));
        set_clock_ = reinterpret_cast<decltype(&_md5_set_clock)>(dll_get_addr(lib_, "_md5_set_clock"));
        ASSERT_TRUE(md5_ && init_ && clear_ && stats_ && set_clock_);
        clear_();
        set_clock_(&md5_test_clock);
    }
    void TearDown() override {
        if (set_clock_ != nullptr) set_clock_(nullptr);
        if (lib_ != nullptr) dll_close(lib_);
    }

    static void advance(int64_t ns) { g_md5_now.fetch_add(ns); }
    // Same size, new content, and a modification time old enough to be cached.
    static void rewrite_settled(const fs::path &p, const std::string &content) {
        bt::write_file(p, content);
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    }

    std::string digest_of(const fs::path &p, int32_t *status = nullptr) {
        char out[33];
        const int32_t r = md5_(bt::utf8(p).c_str(), out, sizeof out, 0);
        if (status != nullptr) *status = r;
        return r == 0 ? std::string(out) : std::string();
    }
    uint64_t hits() {
        uint64_t h = 0;
        stats_(&h, nullptr, nullptr);
        return h;
    }
    uint64_t misses() {
        uint64_t m = 0;
        stats_(nullptr, &m, nullptr);
        return m;
    }
    // A file old enough to be cached.
    fs::path settled_file(const std::string &name, const std::string &content) {
        const fs::path p = files_.path() / name;
        bt::write_file(p, content);
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
        return p;
    }

    bt::TempRoot root_;
    bt::TempDir files_;
    void *lib_ = nullptr;
    decltype(&get_md5_info) md5_ = nullptr;
    decltype(&_init_process_info) init_ = nullptr;
    decltype(&_md5_cache_clear) clear_ = nullptr;
    decltype(&_md5_cache_stats) stats_ = nullptr;
    decltype(&_md5_set_clock) set_clock_ = nullptr;
};

TEST_F(Md5Test, KnownAnswers) {
    const struct {
        std::string content;
        const char *md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
        {std::string(3 * 1024 * 1024 + 7, 'a'), sibt::kMd5ThreeMiBPlus7a},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path p = files_.path() / ("f" + std::to_string(n++));
        bt::write_file(p, c.content);
        EXPECT_EQ(digest_of(p), c.md5) << c.content.size() << " bytes";
    }
}

TEST_F(Md5Test, ArgumentsAndOutputBounds) {
    const fs::path p = settled_file("abc", "abc");
    const std::string path = bt::utf8(p);
    char out[40];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(md5_(path.c_str(), out, 32, 0), NOX_MD5_BAD_ARGUMENT);
    EXPECT_EQ(md5_(nullptr, out, 33, 0), NOX_MD5_BAD_ARGUMENT);
    EXPECT_EQ(md5_(path.c_str(), nullptr, 33, 0), NOX_MD5_BAD_ARGUMENT);
    EXPECT_EQ(md5_(path.c_str(), out, 33, 1), NOX_MD5_BAD_ARGUMENT);
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(md5_(path.c_str(), out, 33, 0), 0);
    EXPECT_EQ(std::string(out), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(std::string(out + 33, 7), "#######");  // nothing past the 33 bytes
    EXPECT_EQ(init_(1), 0);
    EXPECT_EQ(init_(0), -1);
}

TEST_F(Md5Test, WhatCannotBeHashed) {
    fs::create_directories(files_.path() / "dir");
    bt::write_file(files_.path() / "plain", "x");
    const struct {
        const char *label;
        fs::path path;
        int32_t status;
    } cases[] = {
        {"missing", files_.path() / "missing", NOX_MD5_CANNOT_OPEN},
        {"below a plain file", files_.path() / "plain" / "x", NOX_MD5_CANNOT_OPEN},
        {"directory", files_.path() / "dir", NOX_MD5_NOT_REGULAR},
    };
    for (const auto &c : cases) {
        int32_t status = 0;
        EXPECT_EQ(digest_of(c.path, &status), "") << c.label;
        EXPECT_EQ(status, c.status) << c.label;
    }
    EXPECT_EQ(misses(), 0u);  // refused before any hashing
}

TEST_F(Md5Test, SameFileIsHashedOnceUntilItChanges) {
    const fs::path p = settled_file("exe", "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(misses(), 1u);
    EXPECT_EQ(hits(), 1u);

    rewrite_settled(p, "xyz");
    advance(kWindowNs);
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(hits(), 2u);

    clear_();
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(misses(), 1u);
}

// A path checked a moment ago is answered from the cache without a look-up; a change shows at the first
// request once the window since the last successful check has passed.
TEST_F(Md5Test, ChangeShowsOnceTheWindowSinceTheLastCheckHasPassed) {
    const fs::path p = settled_file("exe", "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");  // hashed and checked now

    rewrite_settled(p, "xyz");
    advance(kWindowNs - 1);
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");  // within the window
    EXPECT_EQ(misses(), 1u);
    advance(1);
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(misses(), 2u);

    // A check past the window that finds the file unchanged opens a new window from that check.
    advance(kWindowNs);
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    rewrite_settled(p, "abc");
    advance(kWindowNs - 1);
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    advance(1);
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(misses(), 3u);
    EXPECT_EQ(hits(), 3u);
}

// The window belongs to one name: another name of the same file, or another file, is checked at its own
// first request.
TEST_F(Md5Test, WindowIsPerPath) {
    const fs::path a = settled_file("a", "abc");
    const fs::path b = settled_file("b", "abc");
    EXPECT_EQ(digest_of(a), "900150983cd24fb0d6963f7d28e17f72");
    rewrite_settled(b, "xyz");
    EXPECT_EQ(digest_of(b), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(misses(), 2u);
}

// A path too long for the table of recent checks is checked at every request, and still cached by file.
TEST_F(Md5Test, LongPathIsCheckedAtEveryRequest) {
    const fs::path p = settled_file(std::string(200, 'l'), "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hits(), 1u);
    rewrite_settled(p, "xyz");
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(misses(), 2u);
}

// A file changed in the last two seconds is never cached, so the window never answers for it either.
TEST_F(Md5Test, FreshlyChangedFileIsHashedAtEveryRequestEvenWithinTheWindow) {
    const fs::path p = settled_file("exe", "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    advance(kWindowNs);
    bt::write_file(p, "xyz");  // modified now
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    bt::write_file(p, "abd");
    EXPECT_EQ(digest_of(p), "4911e516e5aa21d327512e0c8b197616");
    EXPECT_EQ(misses(), 3u);
    EXPECT_EQ(hits(), 0u);
}

// A failed check past the window is not cached and leaves nothing to answer within the window: the next
// request checks again at once, and a file put back is hashed at once.
TEST_F(Md5Test, FailedCheckIsNotCachedAndEndsTheWindow) {
    const fs::path p = settled_file("exe", "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    advance(kWindowNs);
    const struct {
        const char *label;
        void (*make)(const fs::path &);
        int32_t status;
    } cases[] = {
        {"removed", [](const fs::path &q) { fs::remove(q); }, NOX_MD5_CANNOT_OPEN},
        {"now a folder", [](const fs::path &q) { fs::create_directory(q); }, NOX_MD5_NOT_REGULAR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        fs::remove_all(p, ec);
        c.make(p);
        int32_t status = 0;
        EXPECT_EQ(digest_of(p, &status), "");
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(digest_of(p, &status), "");  // within the window: asked again, failed again
        EXPECT_EQ(status, c.status);
    }
    fs::remove_all(p);
    rewrite_settled(p, "xyz");  // the clock has not moved since the failures
    EXPECT_EQ(digest_of(p), "d16fb36f0911f878998c136191af705e");
    EXPECT_EQ(misses(), 2u);
}

// The cache knows files, not names: a second name of the same file is answered from it.
TEST_F(Md5Test, SecondNameOfTheSameFileIsACacheHit) {
    const fs::path p = settled_file("exe", "abc");
    std::error_code ec;
    fs::create_hard_link(p, files_.path() / "link", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest_of(files_.path() / "link"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hits(), 1u);
}

// A file written a moment ago may still change within its time stamps' resolution: answered, not kept.
TEST_F(Md5Test, FreshlyWrittenFileIsNotCached) {
    const fs::path p = files_.path() / "fresh";
    bt::write_file(p, "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(misses(), 2u);
    EXPECT_EQ(hits(), 0u);
}

TEST_F(Md5Test, FailuresAreNotCached) {
    const fs::path p = files_.path() / "later";
    int32_t status = 0;
    digest_of(p, &status);
    EXPECT_EQ(status, NOX_MD5_CANNOT_OPEN);
    settled_file("later", "abc");
    EXPECT_EQ(digest_of(p), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5Test, CacheIsBounded) {
    constexpr int kFiles = 4600;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (int i = 0; i < kFiles; ++i) {
        const fs::path p = files_.path() / ("f" + std::to_string(i));
        bt::write_file(p, std::to_string(i));
        fs::last_write_time(p, old);
        ASSERT_NE(digest_of(p), "") << i;
    }
    uint64_t entries = 0;
    stats_(nullptr, nullptr, &entries);
    EXPECT_LE(entries, 4096u);
    EXPECT_GT(entries, 3500u);  // nearly every set filled
    // The most recent files are still there.
    const uint64_t before = hits();
    for (int i = kFiles - 10; i < kFiles; ++i) digest_of(files_.path() / ("f" + std::to_string(i)));
    EXPECT_EQ(hits() - before, 10u);
}

// Many threads asking for the same few files get the same digests, whether their paths were checked a
// moment ago or not.
TEST_F(Md5Test, ConcurrentCallsAgree) {
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i)
        files.push_back(settled_file("c" + std::to_string(i), std::string(200000 + i, 'a' + i)));
    std::vector<std::string> want;
    for (const fs::path &p : files) want.push_back(digest_of(p));
    clear_();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (i % 10 == 9) advance(kWindowNs);  // requests within and past the window interleave
                const size_t k = static_cast<size_t>(i) % files.size();
                if (digest_of(files[k]) != want[k]) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(hits(), 400u - 8u * files.size());
}

}  // namespace
