/* The live collectors against a copy of a small Debian web and database server's system files (hostfs/:
 * /proc, /etc, the dpkg status file, nginx and Apache configurations). The links that /proc holds (the
 * executables, the descriptors) are made by the fixture, so each test may also change or remove files. */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

// Runs the collectors over a private copy of a small server's files and compares the JSON
// documents they return with fixed expectations. The fixture copies the tree, adds the links and
// folders a checked-in tree does not hold, and points the library at the copy, so a test can
// rewrite or delete files before it collects. Most collections go through collect(), which checks
// the return code and hands over ownership of the document; the tests then read fields through the
// helpers of test_support.h or flatten entries into text lines to compare whole lists in order.
// The host root and the progress counter outlive a single test, so the fixture clears the root and
// a test that counts resets the counter first.
extern char **environ;

namespace ac_test {
namespace {

// Global because the progress callback is a plain function without a context argument; whoever
// reads it sets it to 0 before the run it measures.
std::atomic<int> g_progress{0};
// Passed as the callback where time must not move; it leaves a count of how often a collector
// reported.
void count_progress() {
    g_progress.fetch_add(1);
}
// Counts like count_progress() but also advances the time by 1000 ms per report, so a limit of 3 s
// passes after a few reports without a real wait.
void slow_progress() {
    g_progress.fetch_add(1);
    advance_ms(1000);
}

// Collects an array member's strings in document order. A missing member or one that is not an
// array gives an empty vector, since cJSON_IsArray is false for null too.
std::vector<std::string> texts_of(const cJSON *o, const char *name) {
    std::vector<std::string> out;
    const cJSON *a = member(o, name);
    // An element that is no string becomes "(not text)": its valuestring may be null, and the
    // placeholder makes the comparison fail readably instead of crashing.
    for (const cJSON *e = cJSON_IsArray(a) ? a->child : nullptr; e != nullptr; e = e->next)
        out.push_back(cJSON_IsString(e) ? e->valuestring : "(not text)");
    return out;
}
// Gives an object's keys in the order they were added, so a comparison pins the set of fields and
// their order together. The entry must not be null.
std::vector<std::string> names_of(const cJSON *entry) {
    std::vector<std::string> out;
    for (const cJSON *m = entry->child; m != nullptr; m = m->next) out.push_back(m->string);
    return out;
}

// Gives each test its own writable host tree under root_, with the library pointed at it; nothing
// a test changes there reaches the next one.
class HostFs : public AssetCollectionTest {
  protected:
    // Order matters: the base fixture comes first because host_ is built from root_, the tree is
    // complete before the library is told of it, and a fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        AssetCollectionTest::SetUp();
        host_ = root_ / "host";
        fs::copy(AC_HOSTFS_DIR, host_, fs::copy_options::recursive);
        // Link targets are plain text to be read, not opened: "socket:[1001]" exists nowhere, and
        // the programs need not be on the test machine. Process 2 gets no exe link, as a kernel
        // thread has none to read. Socket 1001 is held by both 410 and 411, the way a master and
        // its worker share a listener.
        const std::pair<const char *, const char *> links[] = {
            {"proc/1/exe", "/usr/lib/systemd/systemd"},
            {"proc/410/exe", "/usr/sbin/nginx"},
            {"proc/411/exe", "/usr/sbin/nginx"},
            {"proc/520/exe", "/usr/sbin/mariadbd"},
            {"proc/600/exe", "/usr/lib/postgresql/15/bin/postgres"},
            {"proc/601/exe", "/usr/lib/postgresql/15/bin/postgres"},
            {"proc/700/exe", "/home/alice/bin/tool"},
            {"proc/800/exe", "/usr/bin/sleep"},
            {"proc/1/fd/30", "socket:[4002]"},
            {"proc/410/fd/6", "socket:[1001]"},
            {"proc/410/fd/7", "socket:[1002]"},
            {"proc/411/fd/0", "/dev/null"},
            {"proc/411/fd/6", "socket:[1001]"},
            {"proc/520/fd/20", "socket:[2001]"},
            {"proc/600/fd/5", "socket:[3001]"},
            {"proc/601/fd/5", "socket:[3002]"},  // held by a worker only: counted for its master
            {"proc/700/fd/3", "socket:[5002]"},
        };
        // The parent folder is made first because an fd folder may be absent from the copy;
        // create_symlink does not create it and would throw.
        for (const auto &l : links) {
            fs::create_directories((host_ / l.first).parent_path());
            fs::create_symlink(l.second, host_ / l.first);
        }
        // Processes that went away while /proc was read: a folder left empty, one with its stat gone.
        fs::create_directories(host_ / "proc/900");
        // 901 has a status file but no stat, 900 has neither; both have to be left out of the
        // process list without failing the collection.
        fs::create_directories(host_ / "proc/901");
        write_text(host_ / "proc/901/status", "Name:\tgone\nUid:\t0\t0\t0\t0\n");
        // The source is reset before the root is set; both must return 0, or the tests would
        // compare the expectations with something other than the copied tree.
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
        ASSERT_EQ(asset_collection_set_host_root(utf8(host_).c_str()), 0);
    }
    // The root is library state, not the fixture's: left set, it would still name this test's
    // folder when the next test starts. It is cleared before the base class tears down, the
    // reverse of SetUp.
    void TearDown() override {
        asset_collection_set_host_root(nullptr);
        AssetCollectionTest::TearDown();
    }

    // Calls get_assetinfo with a limit of 600 s and checks its return code. The tests expect 0
    // with a document, -1 where the sources cannot be read, and -2 where nothing is found or the
    // kind is not collected. It uses EXPECT because gtest's ASSERT macros need a function
    // returning void, so callers check the result for null before reading it. The returned pointer
    // owns the document: entries taken from it are valid only while it lives.
    json_ptr collect(int32_t type, const char *option = nullptr, int expected = 0) {
        cJSON *raw = nullptr;
        EXPECT_EQ(get_assetinfo(type, &raw, option, 600, 5, &count_progress), expected) << "type " << type;
        return json_ptr(raw);
    }

    // Root of the copied tree; "proc/1/exe" under it stands for /proc/1/exe on the host being
    // described.
    fs::path host_;
};

// Checks single values against the copied files. The kernel gives memory in KiB, so 16384000
// becomes 16384000 * 1024 = 16777216000 bytes; such whole numbers fit a double exactly, which is
// why plain equality works.
TEST_F(HostFs, HostInfoAndStatus) {
    json_ptr info = collect(E_HOST_INFO);
    ASSERT_TRUE(info);
    const std::map<std::string, std::string> texts = {
        {"host_name", "web01"},
        {"os_name", "Debian GNU/Linux 12 (bookworm)"},
        {"os_version", "12"},
        {"kernel_name", "Linux"},
        {"kernel_release", "6.1.0-18-amd64"},
        {"architecture", "x86_64"},
        {"cpu_model", "Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz"},
        {"boot_time", "2024-05-02T06:14:09Z"},
    };
    // The key is streamed into the message because one loop line serves eight fields; a failure
    // would not tell otherwise which one differed.
    for (const auto &t : texts) EXPECT_EQ(text_of(info.get(), t.first.c_str()), t.second) << t.first;
    EXPECT_EQ(number_of(info.get(), "cpu_count"), 2);
    EXPECT_EQ(number_of(info.get(), "memory_total_bytes"), 16384000.0 * 1024);

    json_ptr status = collect(E_HOST_STATUS);
    ASSERT_TRUE(status);
    EXPECT_EQ(number_of(status.get(), "uptime_seconds"), 12345);
    EXPECT_EQ(number_of(status.get(), "load_1min"), 0.52);
    EXPECT_EQ(number_of(status.get(), "load_15min"), 0.30);
    // 8192000 KiB used of 16384000 KiB is exactly half, hence 50.0 in the next check.
    EXPECT_EQ(number_of(status.get(), "memory_used_bytes"), 8192000.0 * 1024);
    EXPECT_EQ(number_of(status.get(), "memory_usage_percent"), 50.0);
    EXPECT_EQ(number_of(status.get(), "swap_used_bytes"), 1048576.0 * 1024);
    // Kernel file systems are left out, "/" is listed once, and /srv/data is not there to look at.
    const cJSON *disks = member(status.get(), "disk_list");
    // Fatal, because the checks below follow disks->child, which is null for an empty list.
    ASSERT_EQ(cJSON_GetArraySize(disks), 1) << cJSON_PrintUnformatted(disks);
    EXPECT_EQ(text_of(disks->child, "mount_point"), "/");
    EXPECT_EQ(text_of(disks->child, "file_system"), "ext4");
    // Just a positive size is asked for, not a fixed figure as for the memory.
    EXPECT_GT(number_of(disks->child, "total_bytes"), 0);
}

// Checks the full list first, then the reduced one. The pid comparison covers the order as well:
// the list goes up by pid.
TEST_F(HostFs, ProcessesFullAndSimple) {
    json_ptr doc = collect(E_HOST_PROCESS);
    ASSERT_TRUE(doc);
    const auto procs = list_of(doc.get());
    std::vector<double> pids;
    for (const cJSON *p : procs) pids.push_back(number_of(p, "pid"));
    EXPECT_EQ(pids, (std::vector<double>{1, 2, 410, 411, 520, 600, 601, 700, 800})) << "900 and 901 vanished";
    EXPECT_EQ(number_of(doc.get(), "count"), 9);

    // Entries are borrowed from doc, which has to stay alive through the loop below.
    std::map<double, const cJSON *> by_pid;
    for (const cJSON *p : procs) by_pid[number_of(p, "pid")] = p;
    // Start times count from the boot time, 06:14:09: process 1 started 1 s later, 411 after 2501
    // s (06:55:50), 700 after 4000 s (07:20:49) and 800 after 5000 s (07:37:29). The kernel thread
    // has an empty command line and path. The name "my (odd) name" holds brackets itself, so the
    // name in stat ends at the last closing bracket, not the first. User "4242" is a uid shown as
    // its number for want of an account name.
    const struct {
        double pid, ppid;
        const char *name, *user, *cmdline, *path, *start;
    } expected[] = {
        {1, 0, "systemd", "root", "/sbin/init splash", "/usr/lib/systemd/systemd", "2024-05-02T06:14:10Z"},
        {2, 0, "kthreadd", "root", "", "", "2024-05-02T06:14:10Z"},
        {411, 410, "nginx", "www-data", "nginx: worker process", "/usr/sbin/nginx", "2024-05-02T06:55:50Z"},
        {700, 1, "my (odd) name", "alice", "/home/alice/bin/tool --flag two words", "/home/alice/bin/tool",
         "2024-05-02T07:20:49Z"},
        {800, 700, "sleep", "4242", "sleep infinity", "/usr/bin/sleep", "2024-05-02T07:37:29Z"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.pid);
        // operator[] adds a null entry for a pid that is not in the list, so the assertion that
        // follows catches a missing process before it is read.
        const cJSON *p = by_pid[e.pid];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(number_of(p, "ppid"), e.ppid);
        EXPECT_EQ(text_of(p, "name"), e.name);
        EXPECT_EQ(text_of(p, "user"), e.user);
        EXPECT_EQ(text_of(p, "cmdline"), e.cmdline);
        EXPECT_EQ(text_of(p, "process_path"), e.path);
        EXPECT_EQ(text_of(p, "start_time"), e.start);
        EXPECT_EQ(text_of(p, "process_md5"), "");
    }

    json_ptr simple = collect(E_HOST_PROCESS, "simple_level");
    ASSERT_TRUE(simple);
    const auto reduced = list_of(simple.get());
    ASSERT_EQ(reduced.size(), 9u);
    // At this level an entry has exactly these four fields in this order; a field added to the
    // full entry must not slip in here.
    for (const cJSON *p : reduced) {
        EXPECT_EQ(names_of(p), (std::vector<std::string>{"pid", "ppid", "name", "process_path"}));
    }
    // Index 2 is pid 410, after 1 and 2.
    EXPECT_EQ(text_of(reduced[2], "process_path"), "/usr/sbin/nginx");
}

// Covers how the name is chosen when the kernel's may be cut. Both collection levels are checked,
// because the name and path have to agree between them while the deleted path appears in the full
// one alone.
TEST_F(HostFs, ProcessNamesAreWholeAndDeletedExecutablesHaveNoPathToHash) {
    const struct {
        int pid;
        const char *comm, *exe, *cmdline;  // exe null: the link cannot be read; '|' parts the arguments
        const char *name, *path, *deleted;
    } cases[] = {
        // The kernel cuts the name at 15 characters; the executable's name is whole.
        {1001, "clickhouse-serv", "/usr/bin/clickhouse-server", "/usr/bin/clickhouse-server",
         "clickhouse-server", "/usr/bin/clickhouse-server", ""},
        // No executable to read: the first argument gives the whole name.
        {1002, "gnome-session-b", nullptr, "/usr/libexec/gnome-session-binary|--session=ubuntu",
         "gnome-session-binary", "", ""},
        // A 15-character name the process chose, not a cut of its executable's: kept.
        {1003, "renamed-by-prct", "/usr/bin/python3.11", "python3", "renamed-by-prct", "/usr/bin/python3.11",
         ""},
        // Replaced on disk since it started: no path to hash, the old one given as deleted.
        {1004, "sshd", "/usr/sbin/sshd (deleted)", "sshd: /usr/sbin/sshd -D", "sshd", "", "/usr/sbin/sshd"},
        {1005, "very-long-daemo", "/opt/x/very-long-daemon-name (deleted)", "x", "very-long-daemon-name", "",
         "/opt/x/very-long-daemon-name"},
    };
    // Builds a minimal process folder per case. In stat, the number after the state is the parent
    // pid and 5000 is field 22, the start time in clock ticks since boot.
    for (const auto &c : cases) {
        const fs::path dir = host_ / "proc" / std::to_string(c.pid);
        fs::create_directories(dir);
        write_text(dir / "stat", std::to_string(c.pid) + " (" + c.comm +
                                     ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0\n");
        write_text(dir / "status", std::string("Name:\t") + c.comm + "\nUid:\t0\t0\t0\t0\n");
        std::string args = c.cmdline;
        // The table uses '|' because a NUL inside a literal would end it when it becomes a
        // std::string. Replacing it here and adding a last NUL gives the form of
        // /proc/PID/cmdline, where each argument ends in one.
        std::replace(args.begin(), args.end(), '|', '\0');
        write_text(dir / "cmdline", args + '\0');
        // A case without exe gets no link at all, so reading it fails as it would for a process of
        // another user.
        if (c.exe != nullptr) fs::create_symlink(c.exe, dir / "exe");
    }
    // The cast gives both elements the type const char *; a bare nullptr beside a string literal
    // would leave the list's type impossible to deduce.
    for (const char *level : {static_cast<const char *>(nullptr), "simple_level"}) {
        SCOPED_TRACE(level != nullptr ? level : "full");
        json_ptr doc = collect(E_HOST_PROCESS, level);
        ASSERT_TRUE(doc);
        std::map<double, const cJSON *> by_pid;
        for (const cJSON *p : list_of(doc.get())) by_pid[number_of(p, "pid")] = p;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.pid);
            const cJSON *p = by_pid[c.pid];
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(text_of(p, "name"), c.name);
            // For a deleted executable the path is empty instead of ending in " (deleted)", the
            // suffix the kernel adds to the link; otherwise a reader would try to hash a file that
            // is gone or, worse, its replacement.
            EXPECT_EQ(text_of(p, "process_path"), c.path);
            if (level == nullptr) {
                EXPECT_EQ(text_of(p, "deleted_executable"), c.deleted);
            } else {
                // The simple level leaves the field out altogether, even for 1004 and 1005, where
                // the full level fills it.
                EXPECT_EQ(member(p, "deleted_executable"), nullptr);
            }
        }
    }
}

// Joins three files: passwd gives the accounts, group the memberships, shadow the states. The
// document is read three ways: by field, as printed text, and again after the shadow file is gone.
TEST_F(HostFs, UsersWithTheirGroups) {
    json_ptr doc = collect(E_HOST_USER);
    ASSERT_TRUE(doc);
    // Keyed by name, so the order of the accounts is not checked; two entries with one name would
    // count once here.
    std::map<std::string, const cJSON *> by_name;
    for (const cJSON *u : list_of(doc.get())) by_name[text_of(u, "name")] = u;
    EXPECT_EQ(by_name.size(), 6u) << "the comment and the broken line are no accounts";
    EXPECT_EQ(by_name.count("broken"), 0u);
    const cJSON *alice = by_name["alice"];
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(number_of(alice, "uid"), 1000);
    EXPECT_EQ(number_of(alice, "gid"), 1000);
    EXPECT_EQ(text_of(alice, "full_name"), "Alice Example");
    EXPECT_EQ(text_of(alice, "home_dir"), "/home/alice");
    EXPECT_EQ(text_of(alice, "shell"), "/bin/bash");
    EXPECT_TRUE(cJSON_IsTrue(member(alice, "login_shell")));
    // The account's own group "alice" comes first, then the groups that list it as a member.
    EXPECT_EQ(texts_of(alice, "groups"), (std::vector<std::string>{"alice", "adm", "sudo", "ssl-cert"}));
    const cJSON *mysql = by_name["mysql"];
    ASSERT_NE(mysql, nullptr);
    EXPECT_TRUE(cJSON_IsFalse(member(mysql, "login_shell")));
    EXPECT_EQ(texts_of(mysql, "groups"), (std::vector<std::string>{"mysql"}));

    // The account states /etc/shadow gives, as passwd -S and chage -l read them.
    const struct {
        const char *name;
        bool disabled, locked;
        const char *last_set, *expires;
    } states[] = {
        {"root", false, false, "2024-03-18T00:00:00Z", "2134-04-11T00:00:00Z"},
        {"daemon", false, true, "2023-12-09T00:00:00Z", ""},    // '*': no password login
        {"postgres", false, true, "2024-01-28T00:00:00Z", ""},  // '!': locked
        {"mysql", false, true, "", ""},                         // a locked hash; a change is demanded
        {"alice", true, false, "2024-05-02T00:00:00Z", "2022-01-08T00:00:00Z"},  // expired
    };
    for (const auto &st : states) {
        SCOPED_TRACE(st.name);
        const cJSON *u = by_name[st.name];
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(cJSON_IsTrue(member(u, "disabled")), st.disabled);
        EXPECT_EQ(cJSON_IsTrue(member(u, "locked")), st.locked);
        EXPECT_EQ(text_of(u, "password_last_set"), st.last_set);
        EXPECT_EQ(text_of(u, "account_expires"), st.expires);
    }
    // Searches the whole printed document, so a hash would be found under whatever field it had
    // landed in. The text is copied before cJSON_free releases it.
    char *printed = cJSON_PrintUnformatted(doc.get());
    ASSERT_NE(printed, nullptr);
    const std::string text(printed);
    cJSON_free(printed);
    EXPECT_EQ(text.find("fixture$"), std::string::npos) << "no hash in the document";

    // Without the shadow file (a user who may not read it) the states are left out, not guessed.
    fs::remove(host_ / "etc/shadow");
    json_ptr plain = collect(E_HOST_USER);
    ASSERT_TRUE(plain);
    // The fields have to be absent, not false: false would claim that the account is known to be
    // unlocked.
    for (const cJSON *u : list_of(plain.get())) {
        EXPECT_EQ(member(u, "disabled"), nullptr);
        EXPECT_EQ(member(u, "locked"), nullptr);
        EXPECT_EQ(member(u, "password_last_set"), nullptr);
    }
}

// An empty shadow file is read as one without entries: the accounts are there, their states are not.
TEST_F(HostFs, AnEmptyShadowFileHasNoStates) {
    write_text(host_ / "etc/shadow", "");
    json_ptr doc = collect(E_HOST_USER);
    ASSERT_TRUE(doc);
    EXPECT_EQ(list_of(doc.get()).size(), 6u);
    for (const cJSON *u : list_of(doc.get())) {
        SCOPED_TRACE(text_of(u, "name"));
        EXPECT_FALSE(cJSON_IsTrue(member(u, "locked")));
        EXPECT_FALSE(cJSON_IsString(member(u, "password_last_set")));
    }
}

// Follows the path from the socket tables through the inode to the process holding it. Each socket
// becomes one line, so protocol, address, port, owner and order are compared together.
TEST_F(HostFs, ListeningSocketsWithTheirOwners) {
    json_ptr doc = collect(E_HOST_PORT_LISTENING);
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    for (const cJSON *s : list_of(doc.get())) {
        std::string line = text_of(s, "protocol") + " " + text_of(s, "local_ip") + " " +
                           std::to_string(static_cast<int>(number_of(s, "local_port")));
        // The owner is added only where the entry has a pid; a socket without a known holder, such
        // as udp port 68, ends after its port.
        if (member(s, "pid") != nullptr) {
            line += " " + std::to_string(static_cast<int>(number_of(s, "pid"))) + " " +
                    text_of(s, "process_name") + " " + text_of(s, "process_path");
        }
        seen.push_back(line);
    }
    // Connected TCP and UDP sockets are not listed; a socket nobody visible holds has no owner.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "tcp 0.0.0.0 80 410 nginx /usr/sbin/nginx",
                        "tcp 127.0.0.1 3306 520 mariadbd /usr/sbin/mariadbd",
                        "tcp 127.0.0.1 5432 600 postgres /usr/lib/postgresql/15/bin/postgres",
                        "tcp 192.168.2.10 8080 700 my (odd) name /home/alice/bin/tool",
                        "tcp6 :: 80 410 nginx /usr/sbin/nginx",
                        "tcp6 ::1 5432 601 postgres /usr/lib/postgresql/15/bin/postgres",
                        "udp 0.0.0.0 68",
                        "udp6 fe80::5054:ff:fe12:3456 546 1 systemd /usr/lib/systemd/systemd",
                    }));
}

// Install dates come from the modification times of dpkg's file lists, so the test creates those
// lists with chosen times before it collects.
TEST_F(HostFs, InstalledPackagesOnly) {
    // dpkg's file lists, as it leaves them: a Multi-Arch: same package's under NAME:ARCH; the time of each
    // is when the package was unpacked. mariadb-server-core's is missing, and a plain libc6.list (of
    // another era) is not the one dpkg reads for it.
    const fs::path info = host_ / "var/lib/dpkg/info";
    fs::create_directories(info);
    // Writes a one-line list and sets its time. The file clock may have another epoch than the
    // system clock, and C++17 has no cast between them, so the distance from now is measured on
    // one and applied to the other.
    const auto list_at = [&](const char *name, int64_t epoch) {
        write_text(info / name, "/.\n");
        const auto when = std::chrono::system_clock::from_time_t(static_cast<time_t>(epoch));
        fs::last_write_time(info / name,
                            fs::file_time_type::clock::now() + (when - std::chrono::system_clock::now()));
    };
    list_at("libc6:amd64.list", 1714630449);  // 2024-05-02T06:14:09Z
    // A decoy: picked by mistake, it would date libc6 to 2020-09-13 instead of 2024-05-02.
    list_at("libc6.list", 1600000000);
    list_at("nginx-core.list", 1700000000);  // 2023-11-14T22:13:20Z
    list_at("postgresql-15.list", 1710000000);
    list_at("tzdata.list", 1720000000);
    json_ptr doc = collect(E_HOST_SOFTWARE);
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    for (const cJSON *p : list_of(doc.get()))
        seen.push_back(text_of(p, "name") + " " + text_of(p, "version") + " " + text_of(p, "architecture") +
                       " [" + text_of(p, "publisher") + "] " + text_of(p, "install_date"));
    // The epoch and revision stay in the version here ("1:10.11.6-0+deb12u1"). The mariadb line
    // ends in a space because its date is empty: a missing list costs the date, not the package.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "libc6 2.36-9+deb12u4 amd64 [GNU Libc Maintainers <debian-glibc@lists.debian.org>] "
                        "2024-05-02T06:14:09Z",
                        "nginx-core 1.22.1-9 amd64 [Debian Nginx Maintainers "
                        "<pkg-nginx-maintainers@alioth-lists.debian.net>] 2023-11-14T22:13:20Z",
                        "mariadb-server-core 1:10.11.6-0+deb12u1 amd64 [Debian MySQL Maintainers "
                        "<pkg-mysql-maint@lists.alioth.debian.org>] ",
                        "postgresql-15 15.6-0+deb12u1 amd64 [Debian PostgreSQL Maintainers "
                        "<team+postgresql@tracker.debian.org>] 2024-03-09T16:00:00Z",
                        "tzdata 2024a-0+deb12u1 all [GNU Libc Maintainers <debian-glibc@lists.debian.org>] "
                        "2024-07-03T09:46:40Z",
                    }));
    // The fields are fixed by name and order, including those for uninstalling, so that entries
    // have one shape whichever package system they come from.
    EXPECT_EQ(
        names_of(list_of(doc.get())[0]),
        (std::vector<std::string>{"name", "version", "architecture", "publisher", "install_date",
                                  "install_location", "uninstall_entry", "size_bytes", "uninstall_command"}));
    // 12988 KiB is 12988 * 1024 = 13299712 bytes.
    EXPECT_EQ(number_of(list_of(doc.get())[0], "size_bytes"), 12988.0 * 1024) << "dpkg's Installed-Size, KiB";
    // With the status file gone and no rpm database in the tree, no package source is left, which
    // gives -2 and not an empty list.
    fs::remove(host_ / "var/lib/dpkg/status");
    collect(E_HOST_SOFTWARE, nullptr, -2);
}

// Runs a program with fixed arguments, its output to the test's log; its exit status (-1 when it cannot run).
int run_program(std::vector<std::string> args) {
    // args is taken by value so that argv may point into its strings, which stay alive until the
    // child has been waited for. posix_spawnp wants writable pointers and a null at the end.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up in PATH. It returns an error number rather than setting errno, so a
    // result other than 0 means that no child was started and there is nothing to wait for.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1 too, so a caller comparing with 0
    // sees it fail.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through three hosts: dpkg and rpm together, rpm alone, and neither. The database is made by
// rpm itself, so its format is the one the installed rpm writes.
TEST_F(HostFs, RpmPackagesThroughLibrpm) {
    // An rpm database laid out in the host root with rpm's own tools: two packages built and recorded
    // (--justdb: nothing is unpacked). rpm comes from scripts/deps.sh.
    const fs::path work = root_ / "rpmbuild";
    const fs::path db = host_ / "var/lib/rpm";
    fs::create_directories(work);
    fs::create_directories(db);
    // The two differ on purpose: the first has an epoch and a vendor, the second neither, which
    // shows both forms of version and publisher.
    const struct {
        const char *name, *header;
    } specs[] = {
        {"tool",
         "Name: fixture-tool\nVersion: 2.4.1\nRelease: 3.el9\nEpoch: 1\nVendor: Example Corp\n"
         "Packager: Build Team <build@example.com>\n"},
        {"lib", "Name: fixture-lib\nVersion: 0.9\nRelease: 1\nPackager: Build Team <build@example.com>\n"},
    };
    // Install times hold whole seconds: a package recorded at 05.9 s is stored as 05 and would
    // seem older than a start at 05.7 s. The 2 s of slack prevent that.
    const auto started = std::chrono::system_clock::now() - std::chrono::seconds(2);
    ASSERT_EQ(run_program({"rpm", "--dbpath", utf8(db), "--initdb"}), 0) << "rpm is needed (scripts/deps.sh)";
    for (const auto &spec : specs) {
        const fs::path file = work / (std::string(spec.name) + ".spec");
        write_text(file, std::string(spec.header) +
                             "Summary: A fixture\nLicense: MIT\nBuildArch: noarch\n%description\nA fixture.\n"
                             "%files\n");
        // Both the build tree and the database rpmbuild looks at are moved under work, so the
        // build leaves the home folder alone and does not depend on the machine's own packages.
        ASSERT_EQ(run_program({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + utf8(work / "top"),
                               "--define", "_dbpath " + utf8(work / "db"), utf8(file)}),
                  0);
    }
    // rpmbuild sorts its output into a folder per architecture, here noarch, hence the recursive
    // walk.
    for (const auto &e : fs::recursive_directory_iterator(work / "top/RPMS")) {
        if (e.path().extension() != ".rpm") continue;
        ASSERT_EQ(run_program({"rpm", "--dbpath", utf8(db), "-i", "--justdb", "--nodeps", "--nosignature",
                               "--quiet", utf8(e.path())}),
                  0);
    }
    // Reduces a document to the fixture's rpm packages and checks their dates on the way; it
    // serves the mixed host and the rpm-only one alike.
    const auto rpm_entries = [&](const cJSON *doc) {
        std::vector<std::string> seen;
        for (const cJSON *p : list_of(doc)) {
            // Compares the first 8 characters, the length of "fixture-", to pass over dpkg's
            // packages in the mixed document.
            if (text_of(p, "name").compare(0, 8, "fixture-") != 0) continue;
            seen.push_back(text_of(p, "name") + " " + text_of(p, "version") + " " +
                           text_of(p, "architecture") + " [" + text_of(p, "publisher") + "]");
            // Installed just now, by the clock of this machine.
            const std::string date = text_of(p, "install_date");
            // strptime matches the final Z as a plain letter and sets no zone. timegm then reads
            // the fields as UTC; mktime would shift them by the zone of the machine.
            std::tm tm{};
            EXPECT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << date;
            const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
            EXPECT_GE(when, std::chrono::time_point_cast<std::chrono::seconds>(started)) << date;
            EXPECT_LE(when, std::chrono::system_clock::now()) << date;
        }
        // Sorted because the packages were installed in the order the directory walk met them,
        // which is not fixed.
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    // The epoch leads the version only where the package has one: "1:2.4.1-3.el9" against "0.9-1".
    // The vendor is the publisher where given, even though fixture-tool names a packager too;
    // otherwise the packager is.
    const std::vector<std::string> expected = {"fixture-lib 0.9-1 noarch [Build Team <build@example.com>]",
                                               "fixture-tool 1:2.4.1-3.el9 noarch [Example Corp]"};
    json_ptr both = collect(E_HOST_SOFTWARE);
    ASSERT_TRUE(both);
    EXPECT_EQ(rpm_entries(both.get()), expected);
    EXPECT_EQ(number_of(both.get(), "count"), 5 + 2) << "dpkg's packages and rpm's";

    // An rpm host: no dpkg database at all.
    fs::remove(host_ / "var/lib/dpkg/status");
    json_ptr rpm_only = collect(E_HOST_SOFTWARE);
    ASSERT_TRUE(rpm_only);
    EXPECT_EQ(rpm_entries(rpm_only.get()), expected);
    EXPECT_EQ(number_of(rpm_only.get(), "count"), 2);

    // A folder without a database in it is not one.
    fs::remove_all(db);
    fs::create_directories(db);
    collect(E_HOST_SOFTWARE, nullptr, -2);
}

// The interface of the default route decides which address stands for the host, and that address
// also leads the list; the other IPv4 addresses follow, then the IPv6 ones.
TEST_F(HostFs, PrimaryAddressFollowsTheDefaultRoute) {
    const std::string route_head =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const struct {
        const char *label;
        std::string route;  // "-": leave the fixture's
        const char *host_ip;
        const char *ip_list;
    } cases[] = {
        {"default route on eth0", "-", "192.168.2.10",
         "192.168.2.10,172.17.0.1,2001:db8::10,fe80::5054:ff:fe12:3456"},
        {"no default route: the first address",
         route_head + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "172.17.0.1",
         "172.17.0.1,192.168.2.10,2001:db8::10,fe80::5054:ff:fe12:3456"},
        {"default route on docker0",
         route_head + "docker0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\ndocker0\t000011AC\t0000"
                      "0000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
         "172.17.0.1", "172.17.0.1,192.168.2.10,2001:db8::10,fe80::5054:ff:fe12:3456"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A written route table stays for the cases after it, so the case that uses the fixture's
        // own has to come first.
        if (c.route != "-") write_text(host_ / "proc/net/route", c.route);
        json_ptr ip = collect(E_HOST_IP);
        ASSERT_TRUE(ip);
        EXPECT_EQ(text_of(ip.get(), "host_ip"), c.host_ip);
        json_ptr list = collect(E_IP_LIST);
        ASSERT_TRUE(list);
        EXPECT_EQ(text_of(list.get(), "ip_list"), c.ip_list);
    }
    // Loopback only: nothing to report.
    write_text(host_ / "proc/net/fib_trie", "Local:\n  |-- 127.0.0.1\n     /32 host LOCAL\n");
    write_text(host_ / "proc/net/if_inet6", "00000000000000000000000000000001 01 80 10 80       lo\n");
    // An address of the machine to itself is no answer to either question, so both kinds give -2
    // rather than an empty text.
    collect(E_HOST_IP, nullptr, -2);
    collect(E_IP_LIST, nullptr, -2);
}

// Puts several sources together: the process names the server, its sockets give the ports, and the
// package gives the version, cut to its upstream part: "1:10.11.6-0+deb12u1" is reported as
// 10.11.6.
TEST_F(HostFs, DatabasesAndWebServersFromProcessesPortsAndPackages) {
    json_ptr db = collect(E_HOST_DATABASE);
    ASSERT_TRUE(db);
    std::vector<std::string> seen;
    for (const cJSON *d : list_of(db.get())) {
        std::string ports;
        for (const cJSON *p = member(d, "listen_ports")->child; p != nullptr; p = p->next)
            ports += " " + std::to_string(static_cast<int>(p->valuedouble));
        seen.push_back(text_of(d, "type") + " " + text_of(d, "version") + " " + text_of(d, "package") + " " +
                       std::to_string(static_cast<int>(number_of(d, "pid"))) + " " + text_of(d, "user") +
                       ports);
    }
    // PostgreSQL has two listening sockets, one held by 600 and one by its worker 601, yet it is
    // one entry with port 5432 given once.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "MariaDB 10.11.6 mariadb-server-core 520 mysql 3306",
                        "PostgreSQL 15.6 postgresql-15 600 postgres 5432",
                    }));

    json_ptr web = collect(E_HOST_WEB_SERVICE);
    ASSERT_TRUE(web);
    const auto services = list_of(web.get());
    ASSERT_EQ(services.size(), 1u) << "the worker is part of its master";
    EXPECT_EQ(text_of(services[0], "name"), "nginx");
    EXPECT_EQ(text_of(services[0], "version"), "1.22.1");
    EXPECT_EQ(number_of(services[0], "pid"), 410);
    EXPECT_EQ(text_of(services[0], "process_path"), "/usr/sbin/nginx");
    EXPECT_EQ(text_of(services[0], "config_file"), "/etc/nginx/nginx.conf");
    EXPECT_EQ(number_of(services[0], "port"), 80);
    // The three nginx sites that the web site collection lists: status.local, the nameless one on
    // port 80 and shop.example.com.
    EXPECT_EQ(number_of(services[0], "site_count"), 3);

    // Nothing running: nothing found.
    for (const char *pid : {"410", "411", "520", "600", "601"}) fs::remove_all(host_ / "proc" / pid);
    collect(E_HOST_DATABASE, nullptr, -2);
    collect(E_HOST_WEB_SERVICE, nullptr, -2);
}

// The database servers fleets run, each with its configuration file and ports; programs that share an
// executable with a server (clickhouse client, another Java program) are not servers.
TEST_F(HostFs, DatabaseServersOfAFleet) {
    // 1101 and 1102 share one executable, so their arguments must tell server from client; 1105
    // and 1106 are both java and differ by the class or archive they run. Redis has its address
    // inside a single argument, without a '|', as it rewrites its own title. Elasticsearch is
    // given a configuration folder, and the file name is added to it.
    const struct {
        int pid;
        const char *comm, *exe, *args;  // '|' parts the arguments
        uint32_t port;                  // 0: none
    } procs[] = {
        {1101, "clickhouse-serv", "/usr/bin/clickhouse",
         "/usr/bin/clickhouse-server|--config=/etc/clickhouse-server/config.xml|--pid-file=/run/ch.pid",
         9000},
        {1102, "clickhouse", "/usr/bin/clickhouse", "clickhouse|client|--host|server", 0},
        {1103, "redis-server", "/usr/bin/redis-server", "/usr/bin/redis-server 127.0.0.1:6379", 6379},
        {1104, "mongod", "/usr/bin/mongod", "/usr/bin/mongod|--config|/etc/mongod-site.conf", 27017},
        {1105, "java", "/usr/share/elasticsearch/jdk/bin/java",
         "/usr/share/elasticsearch/jdk/bin/java|-Xms1g|-Des.path.home=/usr/share/elasticsearch|"
         "-Des.path.conf=/etc/es-site|-cp|/usr/share/elasticsearch/lib/"
         "*|org.elasticsearch.bootstrap.Elasticsearch",
         9200},
        {1106, "java", "/usr/bin/java", "/usr/bin/java|-jar|/opt/jenkins.war", 8080},
        {1107, "mysqld", "/usr/sbin/mysqld", "/usr/sbin/mysqld", 3307},
    };
    // Rows are added to the fixture's table rather than replacing it, so the sockets of the
    // servers already there keep their owners.
    std::string tcp = nox_test::read_file(host_ / "proc/net/tcp");
    for (const auto &p : procs) {
        const fs::path dir = host_ / "proc" / std::to_string(p.pid);
        fs::create_directories(dir / "fd");
        write_text(dir / "stat", std::to_string(p.pid) + " (" + p.comm +
                                     ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0\n");
        write_text(dir / "status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
        std::string args = p.args;
        std::replace(args.begin(), args.end(), '|', '\0');
        write_text(dir / "cmdline", args + '\0');
        fs::create_symlink(p.exe, dir / "exe");
        // The client listens on nothing: it gets neither a row nor a descriptor.
        if (p.port == 0) continue;
        char line[200];
        // State 0A is LISTEN and the port is hex: 9000 is written as 2328. The inode is 60000 plus
        // the pid, 61101 for process 1101, which keeps it clear of the fixture's numbers and must
        // match the link made below.
        std::snprintf(line, sizeof line,
                      "  90: 00000000:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 %d 1 "
                      "0000000000000000 100 0 0 10 0\n",
                      p.port, 60000 + p.pid);
        tcp += line;
        fs::create_symlink("socket:[" + std::to_string(60000 + p.pid) + "]", dir / "fd/3");
    }
    write_text(host_ / "proc/net/tcp", tcp);
    fs::create_directories(host_ / "etc/redis");
    // Redis and mysqld name no file on their command lines, so these usual ones have to exist to
    // be reported.
    write_text(host_ / "etc/redis/redis.conf", "port 6379\n");
    fs::create_directories(host_ / "etc/mysql");
    write_text(host_ / "etc/mysql/my.cnf", "[mysqld]\n");

    json_ptr db = collect(E_HOST_DATABASE);
    ASSERT_TRUE(db);
    std::vector<std::string> seen;
    for (const cJSON *d : list_of(db.get())) {
        // Passes over the fixture's own servers, 520 and 600, which another test covers.
        if (number_of(d, "pid") < 1100) continue;
        seen.push_back(std::to_string(static_cast<int>(number_of(d, "pid"))) + " " + text_of(d, "type") +
                       " " + text_of(d, "process_name") + " " + text_of(d, "config_file") + " " +
                       std::to_string(static_cast<int>(number_of(d, "port"))));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "1101 ClickHouse clickhouse-server /etc/clickhouse-server/config.xml 9000",
                        "1103 Redis redis-server /etc/redis/redis.conf 6379",
                        "1104 MongoDB mongod /etc/mongod-site.conf 27017",
                        "1105 Elasticsearch java /etc/es-site/elasticsearch.yml 9200",
                        "1107 MariaDB mysqld /etc/mysql/my.cnf 3307",  // MariaDB's packages installed it
                    }));
}

// A database server's configuration file is the one its command line names where it names one, else the
// usual place of its kind when that exists.
TEST_F(HostFs, DatabaseConfigFileFollowsTheCommandLine) {
    struct Case {
        const char *name;
        std::string mariadb;   // /proc/520/cmdline
        std::string postgres;  // /proc/600/cmdline
        const char *mariadb_config;
        const char *postgres_config;
    };
    // A string of one NUL, joined in after each argument. Written inside a literal, the NUL would
    // cut the text short.
    const std::string z(1, '\0');
    // The cases build on each other's rules: a named file wins over the data folder, which comes
    // from -D or else from the working folder. With -D/srv/pg and pg.conf the result is
    // /srv/pg/pg.conf; with -Dmain and the working folder /srv/pgdata it is
    // /srv/pgdata/main/postgresql.conf. In the last case "-c config_file" has no '=', so it names
    // nothing and /d/postgresql.conf stands.
    const Case cases[] = {
        {"nothing named, no usual file; PostgreSQL reads its data folder's", "/usr/sbin/mariadbd" + z,
         "/usr/lib/postgresql/15/bin/postgres" + z + "-D" + z + "/var/lib/postgresql/15/main" + z, "",
         "/var/lib/postgresql/15/main/postgresql.conf"},
        {"PostgreSQL without -D: the folder it runs in", "/usr/sbin/mariadbd" + z, "postgres" + z, "",
         "/srv/pgdata/postgresql.conf"},
        {"PostgreSQL with a relative -D: from the folder it runs in", "/usr/sbin/mariadbd" + z,
         "postgres" + z + "-Dmain" + z, "", "/srv/pgdata/main/postgresql.conf"},
        {"the forms the servers take", "/usr/sbin/mariadbd" + z + "--defaults-file=/etc/mysql/site.cnf" + z,
         "/usr/lib/postgresql/15/bin/postgres" + z + "-D" + z + "/var/lib/postgresql/15/main" + z + "-c" + z +
             "config_file=/etc/postgresql/15/main/postgresql.conf" + z,
         "/etc/mysql/site.cnf", "/etc/postgresql/15/main/postgresql.conf"},
        {"joined and long options; the last one wins",
         "/usr/sbin/mariadbd" + z + "--defaults-file=/a.cnf" + z + "--user=mysql" + z +
             "--defaults-file=/b.cnf" + z,
         "postgres" + z + "-cconfig_file=/x.conf" + z + "--config-file=/y.conf" + z, "/b.cnf", "/y.conf"},
        {"a relative name: from PostgreSQL's data folder; MySQL's not reported",
         "/usr/sbin/mariadbd" + z + "--defaults-file=my.cnf" + z,
         "postgres" + z + "-D/srv/pg" + z + "--config_file=pg.conf" + z, "", "/srv/pg/pg.conf"},
        {"other settings are not a configuration file",
         "/usr/sbin/mariadbd" + z + "--defaults-extra-file=/e.cnf" + z,
         "postgres" + z + "-D/d" + z + "-c" + z + "hba_file=/h.conf" + z + "-c" + z + "config_file" + z, "",
         "/d/postgresql.conf"},
    };
    // The working folder of PostgreSQL, against which a missing or relative -D is resolved; it
    // serves the whole table.
    fs::create_symlink("/srv/pgdata", host_ / "proc/600/cwd");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both command lines are rewritten per case, so nothing carries over from the one before.
        write_text(host_ / "proc/520/cmdline", c.mariadb);
        write_text(host_ / "proc/600/cmdline", c.postgres);
        json_ptr db = collect(E_HOST_DATABASE);
        ASSERT_TRUE(db);
        std::map<std::string, std::string> config;
        for (const cJSON *d : list_of(db.get())) config[text_of(d, "type")] = text_of(d, "config_file");
        EXPECT_EQ(config["MariaDB"], c.mariadb_config);
        EXPECT_EQ(config["PostgreSQL"], c.postgres_config);
    }
    // With nothing named, the usual file where it exists.
    fs::create_directories(host_ / "etc/mysql");
    // Written only after the loop: had it existed earlier, the cases that expect no MariaDB file
    // would have found this one.
    write_text(host_ / "etc/mysql/my.cnf", "[mysqld]\n");
    write_text(host_ / "proc/520/cmdline", "/usr/sbin/mariadbd" + z);
    json_ptr db = collect(E_HOST_DATABASE);
    ASSERT_TRUE(db);
    // MariaDB comes first in the list, as pid 520 is before 600.
    EXPECT_EQ(text_of(list_of(db.get())[0], "config_file"), "/etc/mysql/my.cnf");
}

// nginx keeps a backslash before an ordinary character (a regular expression's `\.` stays one) and reads
// \" \' \\ as the character, in quoted and bare words alike.
TEST_F(HostFs, NginxNamesKeepTheirEscapesAsNginxReadsThem) {
    // Without the C++ escapes, nginx reads ~^(?<sub>.+)\.regex\.test$, then a quoted name
    // containing \d and \", then back\\slash.test. The \; in the root must not end the directive.
    write_text(host_ / "etc/nginx/conf.d/regex.conf",
               "server {\n"
               "    listen 8088;\n"
               "    server_name ~^(?<sub>.+)\\.regex\\.test$ \"~^www\\d+\\.q\\\"uoted\\.test$\" "
               "back\\\\slash.test;\n"
               "    root /srv/re\\;gex;\n"
               "}\n");
    json_ptr doc = collect(E_HOST_WEB_SITE);
    ASSERT_TRUE(doc);
    const cJSON *site = nullptr;
    // Port 8088 is used by this file alone, which makes it the key to find its site.
    for (const cJSON *s : list_of(doc.get()))
        if (static_cast<int>(number_of(s, "port")) == 8088) site = s;
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(text_of(site, "domain"), "~^(?<sub>.+)\\.regex\\.test$");
    EXPECT_EQ(texts_of(site, "aliases"),
              (std::vector<std::string>{"~^www\\d+\\.q\"uoted\\.test$", "back\\slash.test"}));
    const cJSON *dirs = member(site, "virtual_path_list");
    ASSERT_TRUE(cJSON_IsArray(dirs) && dirs->child != nullptr);
    EXPECT_EQ(text_of(dirs->child, "physical_path"), "/srv/re\\;gex");
}

// Flattens each site to one line with its path mappings, so the servers, ports, protocols, folders
// and their order are compared at once.
TEST_F(HostFs, WebSitesFromNginxAndApacheConfigurations) {
    // A file outside the host root that a relative include points at: it must not be read.
    write_text(root_ / "outside.conf", "server { server_name escaped.example; root /escaped; }\n");
    json_ptr doc = collect(E_HOST_WEB_SITE);
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    for (const cJSON *s : list_of(doc.get())) {
        std::string line = text_of(s, "web_service") + " " + text_of(s, "domain") + ":" +
                           std::to_string(static_cast<int>(number_of(s, "port"))) + " " +
                           text_of(s, "protocol");
        for (const cJSON *v = member(s, "virtual_path_list")->child; v != nullptr; v = v->next)
            line += " " + text_of(v, "virtual_path") + "=" + text_of(v, "physical_path");
        seen.push_back(line);
    }
    // A site without a usable name is shown as "*". The space in "/srv/media files" belongs to the
    // path, so it must not split the value. That escaped.example is not among the lines shows the
    // outside file stayed unread.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "nginx status.local:8080 http",
                        "nginx *:80 http /=/var/www/html",
                        "nginx shop.example.com:443 https /=/srv/shop/public /static/=/srv/shop/static/ "
                        "/docs=/srv/docs",
                        "Apache blog.example.org:8081 http /=/var/www/blog /media=/srv/media files",
                        "Apache secure.example.org:443 https /=/var/www/secure",
                    }));
    const auto sites = list_of(doc.get());
    // Fatal, since the checks below index into the list.
    ASSERT_EQ(sites.size(), 5u);
    EXPECT_EQ(texts_of(sites[2], "aliases"), (std::vector<std::string>{"www.shop.example.com"}));
    EXPECT_EQ(texts_of(sites[3], "aliases"),
              (std::vector<std::string>{"www.blog.example.org", "news.example.org"}));
    EXPECT_EQ(text_of(sites[2], "config_file"), "/etc/nginx/sites-enabled/shop");

    fs::remove_all(host_ / "etc/nginx");
    fs::remove_all(host_ / "etc/apache2");
    collect(E_HOST_WEB_SITE, nullptr, -2);
}

TEST_F(HostFs, ConfigurationLimitsAreLoggedOnceAndMarkTheDocument) {
    // The stock configuration is read whole, its self-include skipped: no mark.
    for (const int32_t type : {E_HOST_WEB_SITE, E_HOST_WEB_FRAME}) {
        json_ptr doc = collect(type);
        ASSERT_TRUE(doc);
        EXPECT_EQ(member(doc.get(), "truncated"), nullptr) << type;
    }
    const fs::path sites = host_ / "etc/nginx/sites-enabled";
    const struct {
        const char *what;
        std::function<void()> lay_out;
        const char *logged;  // the file and the limit named in the one line
    } cases[] = {
        {"a file over 64 MiB (sparse)",
         [&] {
             write_text(sites / "big", "server { server_name big.example; }\n");
             fs::resize_file(sites / "big", (64u << 20) + 1);
         },
         "/etc/nginx/sites-enabled/big not read, the file is larger than the limit in bytes (limit "
         "67108864)"},
        {"includes 17 deep",
         [&] {
             for (int i = 0; i < 17; ++i)
                 write_text(host_ / "etc/nginx" / ("deep" + std::to_string(i) + ".conf"),
                            "include deep" + std::to_string(i + 1) + ".conf;\n");
             write_text(host_ / "etc/nginx/deep17.conf", "server { server_name deep.example; }\n");
             write_text(sites / "deep", "include deep0.conf;\n");
         },
         "/etc/nginx/deep15.conf not read, includes nested too deep (limit 16)"},
        {"blocks 200,000 deep",
         [&] {
             std::string text = "server { server_name nested.example; ";
             for (int i = 0; i < 200000; ++i) text += "location / { ";
             text += std::string(200001, '}') + "\n";
             write_text(sites / "nested", text);
         },
         "/etc/nginx/sites-enabled/nested not read, blocks nested too deep (limit 64)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sites);
        fs::copy(fs::path(AC_HOSTFS_DIR) / "etc/nginx/sites-enabled", sites);
        c.lay_out();
        ::testing::internal::CaptureStderr();
        json_ptr doc = collect(E_HOST_WEB_SITE);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(doc);
        EXPECT_TRUE(cJSON_IsTrue(member(doc.get(), "truncated")));
        const size_t at = log.find(c.logged);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("not read,", at + std::strlen(c.logged)), std::string::npos)
            << "logged once: " << log;
        std::set<std::string> domains;
        for (const cJSON *s : list_of(doc.get())) domains.insert(text_of(s, "domain"));
        EXPECT_EQ(domains.count("shop.example.com"), 1u) << "what was read stands";
        EXPECT_EQ(domains.count("big.example") + domains.count("deep.example"), 0u);
        // The web server's site count comes from the same walk: marked too.
        json_ptr services = collect(E_HOST_WEB_SERVICE);
        ASSERT_TRUE(services);
        EXPECT_TRUE(cJSON_IsTrue(member(services.get(), "truncated")));
    }

    // Thousands of site files are all read (the old limit stopped at 511).
    fs::remove_all(sites);
    fs::create_directories(sites);
    for (int i = 0; i < 3000; ++i)
        write_text(sites / ("s" + std::to_string(i)),
                   "server { server_name s" + std::to_string(i) + ".example; root /srv/s; }\n");
    json_ptr doc = collect(E_HOST_WEB_SITE);
    ASSERT_TRUE(doc);
    EXPECT_EQ(member(doc.get(), "truncated"), nullptr);
    EXPECT_EQ(number_of(doc.get(), "count"), 3000 + 1 + 2) << "status.local and Apache's two";
}

// Host paths are resolved below the copied root, so a link may not lead the collector to the files
// of the machine that runs the tests.
TEST_F(HostFs, IncludesStayInsideTheHostRoot) {
    // A site file linked to a file outside the root is not followed; one linked inside is.
    write_text(root_ / "outside-site", "server { server_name linked-out.example; }\n");
    // The target exists and is readable, so a collector that just opened the link would list
    // linked-out.example; its absence is the proof.
    fs::create_symlink(root_ / "outside-site", host_ / "etc/nginx/sites-enabled/out");
    write_text(host_ / "etc/nginx/inside-site", "server { server_name linked-in.example; }\n");
    // A relative link, taken from sites-enabled, that ends at /etc/nginx/inside-site and so stays
    // under the root.
    fs::create_symlink("../inside-site", host_ / "etc/nginx/sites-enabled/in");
    json_ptr doc = collect(E_HOST_WEB_SITE);
    ASSERT_TRUE(doc);
    std::set<std::string> domains;
    for (const cJSON *s : list_of(doc.get())) domains.insert(text_of(s, "domain"));
    EXPECT_EQ(domains.count("linked-out.example"), 0u);
    EXPECT_EQ(domains.count("linked-in.example"), 1u);
}

// Looks for known software in the folders the sites serve. The shop site serves /srv/shop/public,
// while Laravel is reported one level up, at /srv/shop; WordPress is found in the served folder
// itself.
TEST_F(HostFs, FrameworksAndApplicationsInTheSites) {
    json_ptr frames = collect(E_HOST_WEB_FRAME);
    ASSERT_TRUE(frames);
    const auto f = list_of(frames.get());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(text_of(f[0], "name"), "Laravel");
    EXPECT_EQ(text_of(f[0], "version"), "10.48.4");
    EXPECT_EQ(text_of(f[0], "path"), "/srv/shop");
    EXPECT_EQ(text_of(f[0], "site"), "shop.example.com");

    json_ptr apps = collect(E_HOST_WEB_APP);
    ASSERT_TRUE(apps);
    const auto a = list_of(apps.get());
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(text_of(a[0], "name"), "WordPress");
    EXPECT_EQ(text_of(a[0], "version"), "6.4.3");
    EXPECT_EQ(text_of(a[0], "site"), "blog.example.org");
    EXPECT_EQ(text_of(a[0], "path"), "/var/www/blog");

    // The sites are still configured, but their folders are gone: a missing document root means
    // nothing found, not a failure.
    fs::remove_all(host_ / "srv/shop");
    fs::remove_all(host_ / "var/www/blog");
    collect(E_HOST_WEB_FRAME, nullptr, -2);
    collect(E_HOST_WEB_APP, nullptr, -2);
}

// Separates the two error codes: cron gives -2 although the tree is still whole, while the kinds
// that cannot do without /proc or /etc give -1 once those are removed.
TEST_F(HostFs, CronIsNotCollectedAndMissingFilesFail) {
    collect(E_HOST_CRON, nullptr, -2);
    fs::remove_all(host_ / "proc");
    fs::remove_all(host_ / "etc");
    for (const int32_t type : {E_HOST_INFO, E_HOST_STATUS, E_HOST_PROCESS, E_HOST_USER})
        collect(type, nullptr, -1);
    // Missing socket tables count as no sockets found, hence -2 and not -1.
    collect(E_HOST_PORT_LISTENING, nullptr, -2);
}

// Many processes and sockets: progress is reported at least once per hundred, and a time limit that
// passes midway gives up with a failure and no document.
TEST_F(HostFs, ProgressAndTimeLimitOverManyItems) {
    // Enough for several reports: at one per hundred items or more often, 450 give at least 450 /
    // 100 = 4.
    constexpr int kMany = 450;
    std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (int i = 0; i < kMany; ++i) {
        const fs::path dir = host_ / "proc" / std::to_string(10000 + i);
        fs::create_directories(dir);
        write_text(dir / "stat", std::to_string(10000 + i) +
                                     " (worker) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5000 0 0\n");
        write_text(dir / "status", "Name:\tworker\nUid:\t0\t0\t0\t0\n");
        char line[160];
        // Ports run from 20000 and inodes from 90000. No process folder has a descriptor for them,
        // so these sockets have no owner and the time goes into the number of items.
        std::snprintf(line, sizeof line,
                      "%4d: 00000000:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 %d 1\n",
                      i, 20000 + i, 90000 + i);
        tcp += line;
    }
    // Replaces the table, unlike the fleet test, so it needs the header line written above the
    // rows.
    write_text(host_ / "proc/net/tcp", tcp);

    for (const int32_t type : {E_HOST_PROCESS, E_HOST_PORT_LISTENING}) {
        SCOPED_TRACE(type);
        g_progress = 0;
        cJSON *raw = nullptr;
        // With 0 as the time limit the run goes to its end, and the document carries no mark.
        ASSERT_EQ(get_assetinfo(type, &raw, nullptr, 0, 5, &count_progress), 0);
        json_ptr doc(raw);
        EXPECT_GE(g_progress.load(), kMany / 100);

        EXPECT_EQ(member(doc.get(), "truncated"), nullptr);

        g_progress = 0;
        // doc already owns the first document. The variable is cleared so that a later null check
        // shows what the second run left in it.
        raw = nullptr;
        ::testing::internal::CaptureStderr();
        // A report moves the time on by 1 s, so the limit of 3 s passes after a few reports, in
        // the middle of the items. Stderr is captured around this call alone.
        const int rc = get_assetinfo(type, &raw, nullptr, 3, 5, &slow_progress);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Takes ownership before the checks, so a document is freed whichever branch runs; raw is
        // merely compared after this.
        json_ptr cut(raw);
        EXPECT_NE(log.find("gave up, the time limit of 3 s has passed"), std::string::npos) << log;
        if (type == E_HOST_PROCESS) {
            // The processes read in time are kept, marked; the list ends where the time did.
            EXPECT_EQ(rc, 0);
            ASSERT_TRUE(cut);
            EXPECT_TRUE(cJSON_IsTrue(member(cut.get(), "truncated")));
            const auto procs = list_of(cut.get());
            // The bounds are loose because the test does not fix how many items lie between two
            // reports; they show that the run got well under way and stopped well short of the 459
            // processes.
            EXPECT_GE(procs.size(), 50u);
            EXPECT_LT(procs.size(), 250u);
            // The list starts with the lowest pid as in a full run, so what is cut off is its end.
            EXPECT_EQ(number_of(procs[0], "pid"), 1);
            EXPECT_NE(log.find("processes; the list is truncated"), std::string::npos) << log;
            EXPECT_LE(g_progress.load(), 6 + 3) << "it stopped soon after the limit";
        } else {
            // A port list that ran out of time is given up whole, with no document, where the
            // process list keeps what it has.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(raw, nullptr);
            EXPECT_LE(g_progress.load(), 6) << "it stopped soon after the limit";
        }
    }
}

// A refused root must leave the one in use untouched, so a wrong setting cannot turn the
// collectors to another tree.
TEST_F(HostFs, HostRootMustBeAFolder) {
    // The first path exists but is a file, so a check for existence alone would not do; the second
    // does not exist.
    EXPECT_EQ(asset_collection_set_host_root(utf8(host_ / "etc/passwd").c_str()), -1);
    EXPECT_EQ(asset_collection_set_host_root(utf8(root_ / "nowhere").c_str()), -1);
    json_ptr info = collect(E_HOST_INFO);  // the root is left as it was
    ASSERT_TRUE(info);
    EXPECT_EQ(text_of(info.get(), "host_name"), "web01");
}

}  // namespace
}  // namespace ac_test
