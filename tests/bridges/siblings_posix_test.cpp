// What only POSIX can show of the siblings: a file size limit in the middle of an upload, the outbox's
// owner-only modes, digests against md5sum, FIFOs, devices and unreadable files, and the switch's watcher
// thread ending when the plug-in is unloaded.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bridge_test_support.h"
#include "nox_siblings.h"
#include "sibling_test_support.h"

namespace {

namespace fs = std::filesystem;
using UploadFn = decltype(&_upload2mgr);
using Md5Fn = decltype(&get_md5_info);

// SIGXFSZ ignored and RLIMIT_FSIZE restored for the length of a test.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  private:
    struct rlimit old_;
    void (*old_handler_)(int);
};

// The limit holds for the agent log as well, so the plug-in's failure line goes to standard error.
TEST(UploadPosixTest, CutShortByAFullDiskLeavesNoPartialLine) {
    bt::TempRoot root;
    root.install(NOX_UPLOAD_SIB, "nox_upload2mgr.2");
    sibt::Loaded lib("nox_upload2mgr.2.dll");
    ASSERT_TRUE(lib.ok());
    auto upload = lib.fn<UploadFn>("_upload2mgr");
    ASSERT_EQ(upload(1, "{\"first\":1}", 11, 1), 0);
    const std::string before = root.outbox_text();

    const std::string big(4096, 'x');
    {
        FileSizeLimit limit(static_cast<rlim_t>(before.size() + 100));  // room for part of the line only
        EXPECT_EQ(upload(1, big.data(), static_cast<uint32_t>(big.size()), 1), NOX_UPLOAD_WRITE_FAILED);
        EXPECT_EQ(root.outbox_text(), before);
    }
    EXPECT_EQ(upload(1, "{\"after\":1}", 11, 1), 0);
    EXPECT_EQ(root.outbox_lines(), (std::vector<std::string>{"{\"first\":1}", "{\"after\":1}"}));
}

// The outbox folder and its segments have the agent's modes whatever the umask: the agent's user writes,
// its group reads, others have nothing.
TEST(UploadPosixTest, OutboxItMakesHasTheAgentsModesWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        bt::LogCapture log;
        bt::TempRoot root;
        root.install(NOX_UPLOAD_SIB, "nox_upload2mgr.2");
        const mode_t before = umask(mask);
        {
            sibt::Loaded lib("nox_upload2mgr.2.dll");
            ASSERT_TRUE(lib.ok());
            EXPECT_EQ(lib.fn<UploadFn>("_upload2mgr")(1, "{}", 2, 1), 0);
            lib.fn<void (*)()>("nox_upload2mgr_uninit")();
        }
        umask(before);
        struct stat dir, file;
        ASSERT_EQ(stat(root.outbox_dir().c_str(), &dir), 0);
        ASSERT_EQ(stat((root.outbox_dir() / bt::kFirstSegment).c_str(), &file), 0);
        EXPECT_EQ(dir.st_mode & 0777, 0750u);
        EXPECT_EQ(file.st_mode & 0777, 0640u);
    }
}

// A symbolic link planted anywhere on the way to the outbox is not followed, and the log says what was
// refused: the segment file, the outbox folder, or var itself.
TEST(UploadPosixTest, OutboxLinksAreNotFollowed) {
    struct Case {
        const char *label;
        std::string link;  // below the root
        bool to_folder;
        const char *refused;  // what the log line names
        int answer;           // a link at a segment's name is passed over: the envelope takes the next name
        const char *source;   // where the line is logged
    };
    const Case cases[] = {
        {"segment file", std::string(agent_layout::kOutboxRel) + "/" + bt::kFirstSegment, false,
         "is a symbolic link: refused", 0, "outbox.cpp"},
        {"outbox folder", "var/outbox", true, "/var/outbox is a link to ", NOX_UPLOAD_NO_OUTBOX,
         "upload_plugin.cpp"},
        {"var folder", "var", true, "/var is a link to ", NOX_UPLOAD_NO_OUTBOX, "upload_plugin.cpp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        bt::LogCapture log;
        bt::TempRoot root;
        bt::TempDir outside;
        root.install(NOX_UPLOAD_SIB, "nox_upload2mgr.2");
        const fs::path victim = outside.path() / "victim";
        bt::write_file(victim, "keep\n");
        const fs::path link = root.path() / c.link;
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.to_folder ? outside.path() : victim, link);
        {
            sibt::Loaded lib("nox_upload2mgr.2.dll");
            ASSERT_TRUE(lib.ok());
            EXPECT_EQ(lib.fn<UploadFn>("_upload2mgr")(1, "{}", 2, 1), c.answer);
            lib.fn<void (*)()>("nox_upload2mgr_uninit")();
        }
        EXPECT_EQ(bt::read_file(victim), "keep\n");
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(outside.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"victim"}) << "written outside the root";
        bool said = false;
        for (const bt::LogLine &l : log.lines(c.source))
            said = said || l.text.find(c.refused) != std::string::npos;
        EXPECT_TRUE(said) << "no log line saying '" << c.refused << "'";
    }
}

class Md5PosixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.install(NOX_CAP_SIB, "nox_cap_process.4");
        lib_.reset(new sibt::Loaded("nox_cap_process.4.dll"));
        ASSERT_TRUE(lib_->ok());
        md5_ = lib_->fn<Md5Fn>("get_md5_info");
        set_clock_ = lib_->fn<decltype(&_md5_set_clock)>("_md5_set_clock");
        ASSERT_NE(md5_, nullptr);
        ASSERT_NE(set_clock_, nullptr);
        set_clock_(&clock);
    }
    void TearDown() override {
        if (set_clock_ != nullptr) set_clock_(nullptr);
    }

    // The monotonic clock of the window in which a path checked a moment ago is not checked again.
    static std::atomic<int64_t> now_;
    static int64_t clock() { return now_.load(); }
    static void past_the_window() { now_.fetch_add(1'000'000'000); }

    int32_t md5(const std::string &path, std::string *digest = nullptr) {
        char out[33];
        const int32_t r = md5_(path.c_str(), out, sizeof out, 0);
        if (digest != nullptr) *digest = r == 0 ? out : "";
        return r;
    }

    bt::TempRoot root_;
    bt::TempDir files_;
    std::unique_ptr<sibt::Loaded> lib_;
    Md5Fn md5_ = nullptr;
    decltype(&_md5_set_clock) set_clock_ = nullptr;
};

std::atomic<int64_t> Md5PosixTest::now_{1'000'000'000'000};

std::string md5sum_of(const fs::path &p) {
    const std::string cmd = "md5sum -- '" + p.string() + "'";  // temp paths hold no quote
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "";
    char buf[128] = {0};
    const bool got = fgets(buf, sizeof buf, pipe) != nullptr;
    pclose(pipe);
    return got ? std::string(buf, strnlen(buf, 32)) : "";
}

TEST_F(Md5PosixTest, DigestsAgreeWithMd5sum) {
    std::mt19937 rng(1234);
    const size_t sizes[] = {0, 1, 55, 56, 64, 4095, 4096, 1 << 20, (1 << 20) + 1, 5 * (1 << 20) + 123};
    for (const size_t size : sizes) {
        std::string content(size, '\0');
        for (char &c : content) c = static_cast<char>(rng());
        const fs::path p = files_.path() / ("r" + std::to_string(size));
        bt::write_file(p, content);
        std::string digest;
        ASSERT_EQ(md5(p.string(), &digest), 0) << size;
        const std::string want = md5sum_of(p);
        ASSERT_EQ(want.size(), 32u) << "md5sum did not run";
        EXPECT_EQ(digest, want) << size << " bytes";
    }
}

TEST_F(Md5PosixTest, FifosAndDevicesAreRefusedWithoutBlocking) {
    const fs::path fifo = files_.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(md5(fifo.string()), NOX_MD5_NOT_REGULAR);
    EXPECT_EQ(md5("/dev/null"), NOX_MD5_NOT_REGULAR);
    EXPECT_EQ(md5("/dev/zero"), NOX_MD5_NOT_REGULAR);
}

// A file the caller may not read; as root, the call is made from a child that gave up root first.
TEST_F(Md5PosixTest, UnreadableFileIsRefused) {
    const fs::path p = files_.path() / "secret";
    bt::write_file(p, "secret");
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(md5(p.string()), NOX_MD5_CANNOT_OPEN);
        return;
    }
    ASSERT_EQ(chmod(files_.path().c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(md5(p.string()) == NOX_MD5_CANNOT_OPEN ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A file hashed before is answered from a look-up of its path: with no descriptor left to open, the
// cached file still gets its digest, a file replaced under the same name and an unknown one do not.
TEST_F(Md5PosixTest, CachedFileIsAnsweredWithoutOpeningIt) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path cached = files_.path() / "cached";
    const fs::path replaced = files_.path() / "replaced";
    const fs::path unknown = files_.path() / "unknown";
    const fs::path link = files_.path() / "link";
    for (const fs::path &p : {cached, replaced, unknown}) {
        bt::write_file(p, "abc");
        fs::last_write_time(p, old);
    }
    ASSERT_EQ(symlink(cached.c_str(), link.c_str()), 0);
    std::string digest;
    ASSERT_EQ(md5(cached.string(), &digest), 0);
    ASSERT_EQ(md5(replaced.string(), &digest), 0);
    ASSERT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    // A new file renamed over the old name: same size and times, another inode.
    const fs::path fresh = files_.path() / "fresh";
    bt::write_file(fresh, "xyz");
    fs::last_write_time(fresh, old);
    fs::rename(fresh, replaced);
    past_the_window();  // every name is looked up again

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lowest free descriptor becomes the limit: every open fails from here on.
        const int probe = dup(0);
        if (probe < 0) _exit(100);
        close(probe);
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(probe);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || dup(0) >= 0) _exit(101);
        std::string got;
        if (md5(cached.string(), &got) != 0 || got != "900150983cd24fb0d6963f7d28e17f72") _exit(1);
        if (md5(link.string(), &got) != 0 || got != "900150983cd24fb0d6963f7d28e17f72") _exit(2);
        if (md5(replaced.string()) != NOX_MD5_CANNOT_OPEN) _exit(3);
        if (md5(unknown.string()) != NOX_MD5_CANNOT_OPEN) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // With descriptors again, the replaced file gets its new digest.
    EXPECT_EQ(md5(replaced.string(), &digest), 0);
    EXPECT_EQ(digest, "d16fb36f0911f878998c136191af705e");
}

// Threads of this process named like the switch's watcher.
int watcher_threads() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string comm = bt::read_file(fs::path("/proc/self/task") / e->d_name / "comm");
        if (comm == "nox-ms-watch\n") ++n;
    }
    closedir(d);
    return n;
}

bool wait_for_watchers(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (watcher_threads() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The watcher thread lives exactly as long as the plug-in is loaded, and unloading does not wait for it.
TEST(SwitchPosixTest, WatcherThreadEndsWhenThePluginIsUnloaded) {
    bt::LogCapture log;
    bt::TempRoot root;
    root.install(NOX_SWITCH_SIB, "nox_module_switch.1");
    ASSERT_EQ(watcher_threads(), 0);
    void *h = dll_open("nox_module_switch.1.dll");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(wait_for_watchers(1));  // it names itself once it runs
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dll_close(h), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // woken, not waited out
    EXPECT_EQ(watcher_threads(), 0);  // joined before the close returned
}

}  // namespace
