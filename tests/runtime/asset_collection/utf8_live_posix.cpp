/* Host data that is not UTF-8 (a process named with 0xff 0xfe, an overlong form in a command line, a
 * surrogate in a user's full name, a code point above U+10FFFF in a web server's configuration, a cut
 * sequence in a path): every document the live source hands out is valid UTF-8, the bad bytes read U+FFFD
 * and the good text around them is kept. */
#include <set>
#include <string>

#include "test_support.h"
#include "utf8_text.h"

namespace ac_test {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

class HostFsBytes : public AssetCollectionTest {
  protected:
    void SetUp() override {
        AssetCollectionTest::SetUp();
        host_ = root_ / "host";
        fs::copy(AC_HOSTFS_DIR, host_, fs::copy_options::recursive);
        fs::create_symlink("/usr/lib/systemd/systemd", host_ / "proc/1/exe");
        fs::create_symlink("/usr/sbin/nginx", host_ / "proc/410/exe");
        fs::create_symlink("/home/alice/bin/t\xE2\x82ol", host_ / "proc/700/exe");
        fs::create_directories(host_ / "proc/700/fd");
        fs::create_symlink("socket:[5002]", host_ / "proc/700/fd/3");
        // Process 700: its name in status and stat, its command line.
        write_text(
            host_ / "proc/700/status",
            "Name:\tmy \xFF\xFE name\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t700\nPid:\t700\nPPid:\t1\n"
            "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n");
        write_text(
            host_ / "proc/700/stat",
            "700 (my \xFF\xFE name) S 1 700 700 0 -1 4194560 1000 0 0 0 12 5 0 0 20 0 1 0 400000 1000000 "
            "200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
        write_text(host_ / "proc/700/cmdline", std::string("/home/alice/bin/tool\0--fl\xC0\xAF"
                                                           "ag\0",
                                                           30));
        // Accounts: a user name and a full name.
        write_text(host_ / "etc/passwd",
                   "root:x:0:0:root:/root:/bin/bash\n"
                   "alice:x:1000:1000:Al\xED\xA0\x80ice,,,:/home/alice:/bin/bash\n"
                   "b\xFFob:x:1001:1001::/home/b\xFFob:/bin/sh\n");
        // A web server's configuration values: a server name and a root.
        write_text(host_ / "etc/nginx/sites-enabled/shop",
                   "server {\n    listen 443 ssl;\n    server_name sh\xF4\x90\x80\x80op.example.com;\n"
                   "    root /srv/sh\xF0\x9F\x98op/public;\n}\n");
        write_text(host_ / "proc/sys/kernel/hostname",
                   "web\xFE"
                   "01\n");
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
        ASSERT_EQ(asset_collection_set_host_root(utf8(host_).c_str()), 0);
    }
    void TearDown() override {
        asset_collection_set_host_root(nullptr);
        AssetCollectionTest::TearDown();
    }

    fs::path host_;
};

TEST_F(HostFsBytes, EveryDocumentIsUtf8AndKeepsWhatWasGood) {
    std::set<std::string> texts;  // every text value of every document
    for (int32_t type = 1; type <= 12; ++type) {
        SCOPED_TRACE(type);
        cJSON *raw = nullptr;
        const int rc = get_assetinfo(type, &raw, nullptr, 600, 5, nullptr);
        json_ptr doc(raw);
        if (rc != 0) continue;  // nothing of that type on this host
        char *printed = cJSON_PrintUnformatted(doc.get());
        ASSERT_NE(printed, nullptr);
        size_t bad = 0;
        EXPECT_TRUE(asset_collection::is_utf8(printed, &bad)) << "at byte " << bad << ": " << printed;
        cJSON_free(printed);
        std::vector<const cJSON *> todo{doc.get()};
        while (!todo.empty()) {
            const cJSON *item = todo.back();
            todo.pop_back();
            for (const cJSON *c = item->child; c != nullptr; c = c->next) {
                if (cJSON_IsString(c)) texts.insert(c->valuestring);
                todo.push_back(c);
            }
        }
    }
    const struct {
        const char *field;
        std::string expected;
    } cases[] = {
        {"process name", "my " + kFffd + kFffd + " name"},
        {"command line", "/home/alice/bin/tool --fl" + kFffd + kFffd + "ag"},
        {"process path", "/home/alice/bin/t" + kFffd + "ol"},
        {"full name", "Al" + kFffd + kFffd + kFffd + "ice"},
        {"user name", "b" + kFffd + "ob"},
        {"home folder", "/home/b" + kFffd + "ob"},
        {"server name", "sh" + kFffd + kFffd + kFffd + kFffd + "op.example.com"},
        {"web root", "/srv/sh" + kFffd + "op/public"},
        {"host name", "web" + kFffd + "01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(texts.count(c.expected), 1u) << c.expected;
    }
}

}  // namespace
}  // namespace ac_test
