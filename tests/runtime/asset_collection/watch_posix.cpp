/* The library's watches on Linux, on a copy of a host's files: each source's change raises its type's upload
 * flag once, after the quiet period and not before; a burst is one change; a file replaced by rename stays
 * watched; what cannot be watched is told once; a folder that appears later is picked up; `watch = off`
 * flags nothing. inotify queues an event before the write that makes it returns, so the library sees each
 * change at its next look; time is the library's manual clock. */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_support.h"

namespace ac_test {
namespace {

constexpr uint32_t bit(int32_t type) {
    return 1u << type;
}
constexpr uint32_t kWeb = bit(E_HOST_WEB_SITE) | bit(E_HOST_WEB_SERVICE);

// Replaces `path` as useradd and dpkg do: a new file beside it, renamed over it.
void replace_by_rename(const fs::path &path, const std::string &text) {
    const fs::path next = path.string() + "-new";
    write_text(next, text);
    fs::rename(next, path);
}

class Watch : public AssetCollectionTest {
  protected:
    void SetUp() override {
        AssetCollectionTest::SetUp();
        host_ = root_ / "host";
        fs::copy(AC_HOSTFS_DIR, host_, fs::copy_options::recursive);
        fs::create_directories(host_ / "var/lib/dpkg/info");
        fs::create_directories(host_ / "etc/mysql/conf.d");
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
        ASSERT_EQ(asset_collection_set_host_root(utf8(host_).c_str()), 0);
    }
    void TearDown() override {
        asset_collection_set_host_root(nullptr);
        AssetCollectionTest::TearDown();
    }

    // The flags as the plug-in's minute tick takes them, `ms` after the last look.
    uint32_t tick(int64_t ms) {
        advance_ms(ms);
        return get_upload_asset_flag();
    }
    // The watches armed and what was there taken as known: flags from here on are changes.
    void start() {
        (void)tick(60000);
        (void)tick(60000);
    }

    fs::path host_;
};

TEST_F(Watch, EachSourcesChangeFlagsItsTypeOnceAfterTheQuietPeriod) {
    const struct {
        const char *what;
        std::function<void(const fs::path &)> change;
        uint32_t flags;
    } cases[] = {
        {"dpkg status rewritten as dpkg does",
         [](const fs::path &h) {
             replace_by_rename(h / "var/lib/dpkg/status", "Package: new\nStatus: install ok installed\n");
         },
         bit(E_HOST_SOFTWARE)},
        {"a package's file list added",
         [](const fs::path &h) { write_text(h / "var/lib/dpkg/info/new.list", "/usr/bin/new\n"); },
         bit(E_HOST_SOFTWARE)},
        {"an account added by rename",
         [](const fs::path &h) {
             replace_by_rename(h / "etc/passwd",
                               "root:x:0:0::/root:/bin/sh\nnew:x:1500:1500::/home/new:/bin/sh\n");
         },
         bit(E_HOST_USER)},
        {"a group file written in place",
         [](const fs::path &h) { write_text(h / "etc/group", "root:x:0:\n"); }, bit(E_HOST_USER)},
        {"shadow rewritten",
         [](const fs::path &h) { replace_by_rename(h / "etc/shadow", "root:!:19000::::::\n"); },
         bit(E_HOST_USER)},
        {"an nginx site added",
         [](const fs::path &h) {
             write_text(h / "etc/nginx/sites-enabled/new", "server { server_name new.example; }\n");
         },
         kWeb},
        {"an apache site removed",
         [](const fs::path &h) { fs::remove(h / "etc/apache2/sites-enabled/000-blog.conf"); }, kWeb},
        {"a MySQL configuration added",
         [](const fs::path &h) { write_text(h / "etc/mysql/conf.d/extra.cnf", "[mysqld]\nport = 3307\n"); },
         bit(E_HOST_DATABASE)},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change(host_);
        EXPECT_EQ(tick(1), 0u) << "the change was seen now";
        EXPECT_EQ(tick(9999), 0u) << "not yet quiet for 10 s";
        EXPECT_EQ(tick(1), c.flags) << "quiet for 10 s";
        EXPECT_EQ(tick(60000), 0u) << "flagged once";
    }
}

// A change that came well before the look (the plug-in looks once a minute) and has been quiet since, as
// the files' modification times show, is flagged at that look; one that is still fresh waits.
TEST_F(Watch, AChangeQuietSinceBeforeTheLookIsFlaggedAtIt) {
    start();
    const struct {
        const char *what;
        int seconds_ago;
        uint32_t flags_at_look;
    } cases[] = {
        {"30 s ago", 30, bit(E_HOST_USER)},
        {"3 s ago", 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        replace_by_rename(host_ / "etc/passwd",
                          "root:x:0:0::/root:/bin/sh\n" + std::string(c.what) + ":x:1:1::/:/bin/sh\n");
        const auto then = fs::file_time_type::clock::now() - std::chrono::seconds(c.seconds_ago);
        fs::last_write_time(host_ / "etc/passwd", then);
        fs::last_write_time(host_ / "etc", then);
        EXPECT_EQ(tick(1), c.flags_at_look);
        EXPECT_EQ(tick(10000), bit(E_HOST_USER) & ~c.flags_at_look);
    }
}

TEST_F(Watch, ListeningSocketsAreComparedOnceAMinute) {
    start();
    // One more listening socket, then one that another process now holds (a new socket, same port).
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string line80 =
        "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 "
        "100 0 0 10 0\n";
    const std::string line81 =
        "   1: 00000000:0051 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1003 1 0 "
        "100 0 0 10 0\n";
    const std::string moved80 =
        "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7001 1 0 "
        "100 0 0 10 0\n";
    // A connection (not listening) comes and goes: no change of the listening set.
    const std::string connected =
        "   2: 0100007F:9C40 0100007F:0050 01 00000000:00000000 00:00000000 00000000     0        0 7002 1 0 "
        "100 0 0 10 0\n";
    write_text(host_ / "proc/net/tcp", head + line80);
    EXPECT_EQ(tick(60000), bit(E_HOST_PORT_LISTENING));
    EXPECT_EQ(tick(60000), 0u);
    write_text(host_ / "proc/net/tcp", head + line80 + connected);
    EXPECT_EQ(tick(60000), 0u) << "a connection is not a listening socket";
    write_text(host_ / "proc/net/tcp", head + line80 + line81);
    EXPECT_EQ(tick(30000), 0u) << "looked at no more than once a minute";
    EXPECT_EQ(tick(30000), bit(E_HOST_PORT_LISTENING));
    write_text(host_ / "proc/net/tcp", head + moved80 + line81);
    EXPECT_EQ(tick(60000), bit(E_HOST_PORT_LISTENING)) << "another owner";
    EXPECT_EQ(tick(60000), 0u);
}

TEST_F(Watch, ABurstOfChangesIsOneChange) {
    start();
    // 300 package runs, a second apart, looked at every 5 s as the changes come in.
    for (int i = 0; i < 300; ++i) {
        replace_by_rename(host_ / "var/lib/dpkg/status", "Package: p" + std::to_string(i) + "\n");
        write_text(host_ / "var/lib/dpkg/info" / ("p" + std::to_string(i) + ".list"), "/usr/bin/p\n");
        advance_ms(1000);
        if (i % 5 == 4) {
            ASSERT_EQ(get_upload_asset_flag(), 0u) << i;
        }
    }
    EXPECT_EQ(tick(10000), bit(E_HOST_SOFTWARE));
    EXPECT_EQ(tick(60000), 0u);
}

TEST_F(Watch, ARunOfThePackageManagerIsNotSettledWhileItHoldsItsLock) {
    write_text(host_ / "var/lib/dpkg/lock", "");
    start();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // dpkg: holds the lock until told to end
        const int fd = ::open((host_ / "var/lib/dpkg/lock").c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    replace_by_rename(host_ / "var/lib/dpkg/status", "Package: a\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(60000), 0u) << "the run goes on";
    EXPECT_EQ(tick(60000), 0u) << "the run goes on";
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(tick(1), bit(E_HOST_SOFTWARE)) << "the run ended";
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(Watch, AFileReplacedByRenameIsStillWatched) {
    start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        replace_by_rename(host_ / "etc/passwd",
                          "root:x:0:0::/root:/bin/sh\nu" + std::to_string(round) + ":x:1:1::/:/bin/sh\n");
        EXPECT_EQ(tick(1), 0u);
        EXPECT_EQ(tick(10000), bit(E_HOST_USER));
    }
    // And written in place after that: the new file is the one watched.
    write_text(host_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), bit(E_HOST_USER));
}

TEST_F(Watch, AFolderThatAppearsLaterIsPickedUp) {
    fs::remove_all(host_ / "etc/nginx");
    fs::remove_all(host_ / "etc/apache2");
    start();
    // Apache installed: its folder appears, then a site folder below it, then a site in that one.
    fs::create_directories(host_ / "etc/apache2");
    write_text(host_ / "etc/apache2/apache2.conf", "Listen 80\n");
    EXPECT_EQ(tick(60000), 0u) << "seen at the next look, not yet settled";
    EXPECT_EQ(tick(10000), kWeb);
    fs::create_directories(host_ / "etc/apache2/sites-enabled");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), kWeb);
    write_text(host_ / "etc/apache2/sites-enabled/blog.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), kWeb) << "the new subfolder is watched";
    // A folder removed and made again is watched again.
    fs::remove_all(host_ / "etc/apache2");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), kWeb);
    fs::create_directories(host_ / "etc/apache2");
    EXPECT_EQ(tick(60000), 0u);
    EXPECT_EQ(tick(10000), kWeb);
    write_text(host_ / "etc/apache2/apache2.conf", "Listen 81\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), kWeb);
}

TEST_F(Watch, WhatCannotBeWatchedIsToldOnceAndTheRestIsWatched) {
    const struct {
        const char *what;
        std::function<void(const fs::path &)> lay_out;
        const char *told;
    } cases[] = {
        {"a file where a folder is read",
         [](const fs::path &h) {
             fs::remove_all(h / "etc/nginx");
             write_text(h / "etc/nginx", "");
         },
         "asset watch: /etc/nginx cannot be watched (not a folder); HOST_WEB_SERVICE, HOST_WEB_SITE see its "
         "changes on their schedule only"},
        {"nothing the types are read from",
         [](const fs::path &h) {
             fs::remove_all(h / "etc/nginx");
             fs::remove_all(h / "etc/apache2");
         },
         "asset watch: HOST_WEB_SERVICE, HOST_WEB_SITE: none of /etc/nginx, /usr/local/nginx/conf, "
         "/etc/apache2, "
         "/etc/httpd, /etc/lighttpd, /etc/caddy is there to watch; collected on their schedule until one "
         "appears"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.lay_out(host_);
        ::testing::internal::CaptureStderr();
        start();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(60000), 0u);  // tried again: told once only
        replace_by_rename(host_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
        EXPECT_EQ(tick(1), 0u);
        EXPECT_EQ(tick(10000), bit(E_HOST_USER)) << "the other types are watched";
        const std::string log = ::testing::internal::GetCapturedStderr();
        const size_t at = log.find(c.told);
        EXPECT_NE(at, std::string::npos) << log;
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(c.told, at + 1), std::string::npos) << "told once: " << log;
        }
        // Another host root: the next case starts afresh.
        ASSERT_EQ(asset_collection_set_host_root(nullptr), 0);
        (void)tick(60000);
        ASSERT_EQ(asset_collection_set_host_root(utf8(host_).c_str()), 0);
    }
}

TEST_F(Watch, TheSettingsChooseWhatIsWatched) {
    const struct {
        const char *settings;
        uint32_t flags;  // of a change of accounts, packages, an nginx site and the sockets
    } cases[] = {
        {"watch = off\n", 0},
        {"watch = on\nwatch_types = HOST_USER, HOST_PORT_LISTENING\n",
         bit(E_HOST_USER) | bit(E_HOST_PORT_LISTENING)},
        {"watch_types = HOST_SOFTWARE\n", bit(E_HOST_SOFTWARE)},
        {"watch_types =\n", 0},
        {"# defaults\n", bit(E_HOST_USER) | bit(E_HOST_SOFTWARE) | kWeb | bit(E_HOST_PORT_LISTENING)},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        write_settings(c.settings);
        start();
        ++n;
        replace_by_rename(host_ / "etc/passwd",
                          "root:x:0:0::/root:/bin/sh\nn" + std::to_string(n) + ":x:1:1::/:/bin/sh\n");
        replace_by_rename(host_ / "var/lib/dpkg/status", "Package: p" + std::to_string(n) + "\n");
        write_text(host_ / "etc/nginx/sites-enabled/s",
                   "server { listen " + std::to_string(8000 + n) + "; }\n");
        write_text(host_ / "proc/net/tcp",
                   "  sl  local_address rem_address   st\n   0: 00000000:" + std::to_string(1000 + n) +
                       " 00000000:0000 0A 0 0 0     0        0 " + std::to_string(9000 + n) +
                       " 1 0 100 0 0 10 0\n");
        EXPECT_EQ(tick(1), 0u);
        EXPECT_EQ(tick(60000), c.flags);
        EXPECT_EQ(tick(60000), 0u);
    }
}

TEST_F(Watch, ATypeNewlyWatchedStartsFromWhatIsThere) {
    write_settings("watch_types = HOST_USER\n");
    start();
    write_settings("watch_types = HOST_USER, HOST_SOFTWARE, HOST_WEB_SITE\n");
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    EXPECT_EQ(tick(60000), 0u) << "nothing changed";
    replace_by_rename(host_ / "var/lib/dpkg/status", "Package: q\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), bit(E_HOST_SOFTWARE)) << "watched from now on";
}

TEST_F(Watch, ACollectionTakesTheChangeItSawWithIt) {
    start();
    replace_by_rename(host_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\nz:x:1:1::/:/bin/sh\n");
    advance_ms(5000);
    cJSON *doc = nullptr;
    ASSERT_EQ(get_assetinfo(E_HOST_USER, &doc, nullptr, 0, 5, nullptr), 0);
    cJSON_Delete(doc);
    EXPECT_EQ(tick(10000), 0u) << "the scheduled collection held the change";
    replace_by_rename(host_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(10000), bit(E_HOST_USER)) << "a later change is flagged";
}

TEST_F(Watch, FixtureDocumentsAreNotWatched) {
    ASSERT_EQ(asset_collection_set_source(utf8(fixtures_).c_str()), 0);
    start();
    replace_by_rename(host_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(tick(1), 0u);
    EXPECT_EQ(tick(60000), 0u);
}

}  // namespace
}  // namespace ac_test
