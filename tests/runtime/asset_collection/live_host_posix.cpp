/* The live source on the machine the tests run on: it finds this test's own process with its executable,
 * the user it runs as, and a TCP port it listens on; every asset type is collected or found absent, never
 * a failure; and several threads may collect at once. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ac_test {
namespace {

// Walks the document's "list" and returns the first entry whose number under name equals value, or
// null when "list" is no array or nothing matches. The pointer is borrowed from doc, so the
// document must outlive it. Comparing as double is exact here: cJSON keeps numbers as doubles, and
// pids, uids and ports are far below the range where doubles lose whole numbers.
const cJSON *find_entry(const cJSON *doc, const char *name, double value) {
    const cJSON *list = member(doc, "list");
    for (const cJSON *e = cJSON_IsArray(list) ? list->child : nullptr; e != nullptr; e = e->next) {
        if (number_of(e, name) == value) return e;
    }
    return nullptr;
}

class LiveHost : public AssetCollectionTest {
  protected:
    // The base class runs first, so that the two null calls have the last word and put the library
    // back on the live host. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override {
        AssetCollectionTest::SetUp();
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
        ASSERT_EQ(asset_collection_set_host_root(nullptr), 0);
    }
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed call is only
    // recorded and the result may be null; callers check it before reading. The returned pointer
    // owns the document.
    json_ptr collect(int32_t type, const char *option = nullptr) {
        cJSON *raw = nullptr;
        EXPECT_EQ(get_assetinfo(type, &raw, option, 600, 5, nullptr), 0) << "type " << type;
        return json_ptr(raw);
    }
};

// readlink writes no terminating zero, so the string is built from the returned length. A process
// that has gone, or whose link may not be read, gives an empty string.
std::string self_exe_of(pid_t pid) {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string self_exe() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(LiveHost, FindsThisProcessWithItsPathAndUser) {
    const struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    json_ptr doc = collect(3);
    ASSERT_TRUE(doc);
    const cJSON *self = find_entry(doc.get(), "pid", getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(number_of(self, "ppid"), getppid());
    EXPECT_EQ(text_of(self, "process_path"), self_exe());
    EXPECT_EQ(text_of(self, "user"), pw->pw_name);
    EXPECT_NE(text_of(self, "cmdline").find("runtime_asset_collection_tests"), std::string::npos);

    json_ptr simple = collect(3, "simple_level");
    ASSERT_TRUE(simple);
    const cJSON *reduced = find_entry(simple.get(), "pid", getpid());
    ASSERT_NE(reduced, nullptr);
    EXPECT_EQ(text_of(reduced, "process_path"), self_exe());
    EXPECT_EQ(member(reduced, "process_md5"), nullptr);
    EXPECT_EQ(text_of(simple.get(), "collection_level"), "simple");
    EXPECT_EQ(member(doc.get(), "collection_level"), nullptr);

    json_ptr users = collect(4);
    ASSERT_TRUE(users);
    const cJSON *me = find_entry(users.get(), "uid", getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(text_of(me, "name"), pw->pw_name);
}

TEST_F(LiveHost, ARunningProgramWhoseFileWasDeletedHasNoPathToHash) {
    // A copy of sleep under a name longer than the kernel keeps, started, then deleted; a file of the same
    // name put in its place is another file and must not be offered for hashing either.
    const fs::path exe = root_ / "a-sleeping-program-with-a-long-name";
    // The copy keeps the execute permission of the original, which execl below needs.
    fs::copy_file("/bin/sleep", exe);
    const std::string path = utf8(exe);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Between fork and exec the child does nothing else. If execl fails, _exit ends it without
    // running the exit handlers or flushing the stdio buffers it inherited from the test.
    if (child == 0) {
        execl(path.c_str(), path.c_str(), "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Declared only after the fork is known to have succeeded, because kill with a pid of -1 would
    // signal every process the user may reach. waitpid then collects the killed child, so no
    // zombie stays behind.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};  // on every way out of the test
    // Started once its executable link names the copy.
    for (int i = 0; i < 500 && self_exe_of(child) != path; ++i) usleep(2000);
    // Until exec the child's link still names the test binary, so a live pid alone proves nothing.
    // The wait is 500 rounds of 2 ms, about a second; a child whose exec failed never shows the
    // path and fails here.
    ASSERT_EQ(self_exe_of(child), path);
    json_ptr before = collect(3);
    const cJSON *running = before ? find_entry(before.get(), "pid", child) : nullptr;
    ASSERT_NE(running, nullptr);
    // The kernel's short process name holds 15 characters, which would give "a-sleeping-prog"; the
    // full 35 characters must come from somewhere else.
    EXPECT_EQ(text_of(running, "name"), "a-sleeping-program-with-a-long-name");
    EXPECT_EQ(text_of(running, "process_path"), path);
    EXPECT_EQ(text_of(running, "deleted_executable"), "");

    // Removing first gives the new file its own inode while the child keeps running from the old
    // one. Writing into the running executable in place would be refused by the kernel.
    fs::remove(exe);
    write_text(exe, "a new file");
    json_ptr after = collect(3);
    const cJSON *deleted = after ? find_entry(after.get(), "pid", child) : nullptr;
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(text_of(deleted, "name"), "a-sleeping-program-with-a-long-name");
    EXPECT_EQ(text_of(deleted, "process_path"), "");
    // The kernel appends " (deleted)" to the link of a removed executable; the document must carry
    // the bare path.
    EXPECT_EQ(text_of(deleted, "deleted_executable"), path);
}

TEST_F(LiveHost, FindsThePortThisProcessListensOn) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // The port was left at zero, so the kernel picked a free one at bind; it is read back here.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    json_ptr doc = collect(5);
    // Closed only after the collection, since the port leaves the kernel's table with the socket,
    // and before the assertions, which may return early.
    close(fd);
    ASSERT_TRUE(doc);
    const cJSON *mine = find_entry(doc.get(), "local_port", port);
    ASSERT_NE(mine, nullptr) << port;
    EXPECT_EQ(text_of(mine, "protocol"), "tcp");
    EXPECT_EQ(text_of(mine, "local_ip"), "127.0.0.1");
    EXPECT_EQ(number_of(mine, "pid"), getpid());
    EXPECT_EQ(text_of(mine, "process_path"), self_exe());
}

// One socket of each kind this machine's table holds; the listening and bound ones are the inventory,
// a connected UDP socket and both ends of a TCP connection are not.
struct TestSocket {
    const char *protocol;
    const char *ip;
    // Whether the inventory must hold this socket once (true) or not at all (false).
    bool listed;
    int fd;
    int port;
};

// Binds to a port of the kernel's choice and stores it in *port. The caller owns the returned
// descriptor; on failure the result is -1, nothing stays open and *port is unchanged.
int bound_socket(int family, int type, const char *ip, int *port) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    return fd;
}

TEST_F(LiveHost, ListsListeningAndBoundSocketsOnly) {
    std::vector<TestSocket> sockets;
    // Sockets that could not be opened are left out of the later check; the caller sees this as an
    // fd of -1 in the returned copy.
    auto add = [&](int family, int type, const char *protocol, const char *ip, bool listed) {
        TestSocket s{protocol, ip, listed, -1, 0};
        s.fd = bound_socket(family, type, ip, &s.port);
        if (s.fd >= 0) sockets.push_back(s);
        return s;
    };
    const TestSocket listener = add(AF_INET, SOCK_STREAM, "tcp", "127.0.0.1", true);
    ASSERT_GE(listener.fd, 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    const TestSocket listener6 = add(AF_INET6, SOCK_STREAM, "tcp6", "::1", true);
    if (listener6.fd >= 0) {
        ASSERT_EQ(listen(listener6.fd, 4), 0);
    }  // no IPv6 loopback: only IPv4 is checked
    add(AF_INET, SOCK_DGRAM, "udp", "127.0.0.1", true);
    if (listener6.fd >= 0) add(AF_INET6, SOCK_DGRAM, "udp6", "::1", true);
    // A connected UDP socket, and a TCP client connected to the listener (its accepted end too).
    const TestSocket connected = add(AF_INET, SOCK_DGRAM, "udp", "127.0.0.1", false);
    ASSERT_GE(connected.fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(listener.port));
    // Connecting a UDP socket only fixes its peer and sends nothing, so the TCP listener's port
    // number serves although no UDP socket need be there.
    ASSERT_EQ(connect(connected.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const TestSocket client = add(AF_INET, SOCK_STREAM, "tcp", "127.0.0.1", false);
    ASSERT_GE(client.fd, 0);
    // The kernel completes the handshake from the listen backlog, so connect returns before accept
    // is called and one thread can play both ends.
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const int accepted = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    json_ptr doc = collect(5);
    ASSERT_TRUE(doc);
    for (const TestSocket &s : sockets) {
        SCOPED_TRACE(std::string(s.protocol) + " " + s.ip + ":" + std::to_string(s.port));
        int found = 0;
        const cJSON *list = member(doc.get(), "list");
        for (const cJSON *e = cJSON_IsArray(list) ? list->child : nullptr; e != nullptr; e = e->next) {
            // TCP and UDP number their ports separately, so the same number may occur under both;
            // the protocol has to match too.
            if (number_of(e, "local_port") != s.port || text_of(e, "protocol") != s.protocol) continue;
            ++found;
            EXPECT_EQ(text_of(e, "local_ip"), s.ip);
            EXPECT_EQ(number_of(e, "pid"), getpid());
            EXPECT_EQ(text_of(e, "process_path"), self_exe());
        }
        // The accepted end shares the listener's address and port, so listing it would make the
        // listener's count 2 instead of 1.
        EXPECT_EQ(found, s.listed ? 1 : 0);
    }
    close(accepted);
    for (const TestSocket &s : sockets) close(s.fd);
}

TEST_F(LiveHost, EveryTypeIsCollectedOrAbsent) {
    char host_name[256] = {0};
    ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
    for (int32_t type = 1; type <= 15; ++type) {
        SCOPED_TRACE(type);
        cJSON *raw = nullptr;
        const int rc = get_assetinfo(type, &raw, nullptr, 600, 5, nullptr);
        json_ptr doc(raw);
        EXPECT_TRUE(rc == 0 || rc == -2) << rc;
        EXPECT_EQ(doc != nullptr, rc == 0);
        if (type == 1 && doc) {
            EXPECT_EQ(text_of(doc.get(), "host_name"), host_name);
        }
        if (type == 6 || type == 15) {
            // These two types have no live source here, so absence is the only right answer.
            EXPECT_EQ(rc, -2);
        }
    }
    cJSON *ip = nullptr;
    cJSON *list = nullptr;
    if (get_assetinfo(13, &ip, nullptr, 600, 5, nullptr) == 0) {
        ASSERT_EQ(get_assetinfo(14, &list, nullptr, 600, 5, nullptr), 0);
        // rfind from position 0 is a prefix test: it gives 0 when ip_list begins with host_ip,
        // otherwise npos.
        EXPECT_EQ(text_of(list, "ip_list").rfind(text_of(ip, "host_ip"), 0), 0u)
            << "the primary address leads";
    }
    cJSON_Delete(ip);
    cJSON_Delete(list);
}

// What ps shows of the same processes, read in the same moment: pid, parent, real user, command line.
struct PsRow {
    long ppid = 0;
    std::string ruser;
    std::string args;
};
std::map<long, PsRow> ps_rows() {
    std::map<long, PsRow> rows;
    std::FILE *ps = ::popen("ps -eo pid=,ppid=,ruser:64=,args= 2>/dev/null", "r");
    if (ps == nullptr) return rows;
    char line[8192];
    while (std::fgets(line, sizeof line, ps) != nullptr) {
        long pid = 0;
        PsRow r;
        char user[80];
        int used = 0;
        if (std::sscanf(line, "%ld %ld %79s %n", &pid, &r.ppid, user, &used) < 3) continue;
        r.ruser = user;
        r.args = line + used;
        while (!r.args.empty() && (r.args.back() == '\n' || r.args.back() == ' ')) r.args.pop_back();
        rows[pid] = r;
    }
    ::pclose(ps);
    return rows;
}

// The user of a process is its real user, as ps's ruser; a process with no command line (a kernel thread,
// which ps shows as [name]) has none in the document either, nor an executable.
TEST_F(LiveHost, ProcessesAgreeWithPs) {
    json_ptr doc = collect(3);
    ASSERT_TRUE(doc);
    const std::map<long, PsRow> ps = ps_rows();
    if (ps.empty()) GTEST_SKIP() << "ps is not installed";
    size_t compared = 0;
    size_t without_command_line = 0;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, member(doc.get(), "list")) {
        const long pid = static_cast<long>(number_of(e, "pid"));
        const auto it = ps.find(pid);
        // A process that ended meanwhile, a pid used again by another, or a process that ran another
        // program meanwhile (its command line differs) is not compared.
        if (it == ps.end() || it->second.ppid != static_cast<long>(number_of(e, "ppid"))) continue;
        const std::string &args = it->second.args;
        const std::string cmdline = text_of(e, "cmdline");
        const bool bracketed = args.size() > 2 && args.front() == '[' && args.back() == ']';
        if (bracketed ? !cmdline.empty() : cmdline.substr(0, 32) != args.substr(0, 32)) continue;
        SCOPED_TRACE("pid " + std::to_string(pid) + " " + args);
        ++compared;
        EXPECT_EQ(text_of(e, "user"), it->second.ruser);
        if (bracketed) {
            ++without_command_line;
            EXPECT_EQ(text_of(e, "process_path"), "");
        }
    }
    EXPECT_GE(compared, 3u) << "too few processes seen by both";
    RecordProperty("without_command_line", static_cast<int>(without_command_line));
}

// Two children of a root test whose real and effective users differ, each way round: the document names
// the real one, whatever the owner of their /proc folder says.
TEST_F(LiveHost, UserIsTheRealUserWhereTheEffectiveOneDiffers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a child another user";
    constexpr uid_t kOther = 65534;
    const struct passwd *pw = getpwuid(kOther);
    const std::string other = pw != nullptr ? pw->pw_name : std::to_string(kOther);
    pw = getpwuid(0);
    const std::string root = pw != nullptr ? pw->pw_name : "0";
    const struct {
        uid_t real, effective;
        std::string expected;
    } cases[] = {{kOther, 0, other}, {0, kOther, root}};
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (const auto &c : cases) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            char b = setresuid(c.real, c.effective, 0) == 0 ? 1 : 0;
            (void)!write(ready[1], &b, 1);
            (void)!read(go[0], &b, 1);  // until the test closes it
            _exit(0);
        }
        children.push_back(child);
        close(ready[1]);
        char b = 0;
        EXPECT_EQ(read(ready[0], &b, 1), 1);
        EXPECT_EQ(b, 1) << "setresuid failed in the child";
        close(ready[0]);
    }
    json_ptr doc = collect(3);
    close(go[1]);
    close(go[0]);
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE("real " + std::to_string(cases[i].real) + ", effective " +
                     std::to_string(cases[i].effective));
        const cJSON *e = doc ? find_entry(doc.get(), "pid", children[i]) : nullptr;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(text_of(e, "user"), cases[i].expected);
        EXPECT_EQ(text_of(e, "process_path"), self_exe());
    }
    for (const pid_t child : children) waitpid(child, nullptr, 0);
}

TEST_F(LiveHost, ThreadsCollectAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const int32_t type : {2, 3, 5, 9, 13, 14}) {
        // The type is captured by value because the loop variable changes while the threads run;
        // failures may be a reference since the joins come before it goes out of scope.
        threads.emplace_back([type, &failures] {
            for (int i = 0; i < 3; ++i) {
                cJSON *raw = nullptr;
                const int rc =
                    get_assetinfo(type, &raw, type == 3 ? "simple_level" : nullptr, 600, 5, nullptr);
                cJSON_Delete(raw);
                if (rc != 0 && rc != -2) failures.fetch_add(1);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ac_test
