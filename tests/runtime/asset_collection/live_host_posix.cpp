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
#include <thread>
#include <vector>

#include "test_support.h"

namespace ac_test {
namespace {

const cJSON *find_entry(const cJSON *doc, const char *name, double value) {
    const cJSON *list = member(doc, "list");
    for (const cJSON *e = cJSON_IsArray(list) ? list->child : nullptr; e != nullptr; e = e->next) {
        if (number_of(e, name) == value) return e;
    }
    return nullptr;
}

class LiveHost : public AssetCollectionTest {
  protected:
    void SetUp() override {
        AssetCollectionTest::SetUp();
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
        ASSERT_EQ(asset_collection_set_host_root(nullptr), 0);
    }
    json_ptr collect(int32_t type, const char *option = nullptr) {
        cJSON *raw = nullptr;
        EXPECT_EQ(get_assetinfo(type, &raw, option, 600, 5, nullptr), 0) << "type " << type;
        return json_ptr(raw);
    }
};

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
    fs::copy_file("/bin/sleep", exe);
    const std::string path = utf8(exe);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(path.c_str(), path.c_str(), "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};  // on every way out of the test
    // Started once its executable link names the copy.
    for (int i = 0; i < 500 && self_exe_of(child) != path; ++i) usleep(2000);
    ASSERT_EQ(self_exe_of(child), path);
    json_ptr before = collect(3);
    const cJSON *running = before ? find_entry(before.get(), "pid", child) : nullptr;
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(text_of(running, "name"), "a-sleeping-program-with-a-long-name");
    EXPECT_EQ(text_of(running, "process_path"), path);
    EXPECT_EQ(text_of(running, "deleted_executable"), "");

    fs::remove(exe);
    write_text(exe, "a new file");
    json_ptr after = collect(3);
    const cJSON *deleted = after ? find_entry(after.get(), "pid", child) : nullptr;
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(text_of(deleted, "name"), "a-sleeping-program-with-a-long-name");
    EXPECT_EQ(text_of(deleted, "process_path"), "");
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
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    json_ptr doc = collect(5);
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
    bool listed;
    int fd;
    int port;
};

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
    ASSERT_EQ(connect(connected.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const TestSocket client = add(AF_INET, SOCK_STREAM, "tcp", "127.0.0.1", false);
    ASSERT_GE(client.fd, 0);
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
            if (number_of(e, "local_port") != s.port || text_of(e, "protocol") != s.protocol) continue;
            ++found;
            EXPECT_EQ(text_of(e, "local_ip"), s.ip);
            EXPECT_EQ(number_of(e, "pid"), getpid());
            EXPECT_EQ(text_of(e, "process_path"), self_exe());
        }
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
            EXPECT_EQ(rc, -2);
        }
    }
    cJSON *ip = nullptr;
    cJSON *list = nullptr;
    if (get_assetinfo(13, &ip, nullptr, 600, 5, nullptr) == 0) {
        ASSERT_EQ(get_assetinfo(14, &list, nullptr, 600, 5, nullptr), 0);
        EXPECT_EQ(text_of(list, "ip_list").rfind(text_of(ip, "host_ip"), 0), 0u)
            << "the primary address leads";
    }
    cJSON_Delete(ip);
    cJSON_Delete(list);
}

TEST_F(LiveHost, ThreadsCollectAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const int32_t type : {2, 3, 5, 9, 13, 14}) {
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
