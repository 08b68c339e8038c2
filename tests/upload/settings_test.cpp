// upload.conf as outside input: a bad line is reported by its key and line number and never by what it
// holds; sizes overflow into an error, not into a small number; secret files (token, password, private
// key) others may read are refused; basic authentication only over https or to a loopback address; the
// settings file is refused when it is a link that leads out of the agent root.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "outbox_os.h"
#include "secret_file.h"
#include "settings.h"
#include "settings_file.h"

namespace {

namespace fs = std::filesystem;

class UploadSettings : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir_.path() / "etc"); }

    std::string etc() const { return bt::utf8(dir_.path() / "etc"); }

    // A secret file under etc/, readable by its owner only.
    void secret(const std::string &name, const std::string &text) {
        bt::write_secret(dir_.path() / "etc" / name, text, true);
    }

    bool parse(const std::string &text, upload::Settings *s, std::string *error) {
        return upload::parse_settings(text, etc(), upload::read_small_file, s, error);
    }

    bt::TempDir dir_;
};

TEST_F(UploadSettings, ABadLineIsNamedByItsKeyAndLineNeverByWhatItHolds) {
    const struct {
        const char *text;
        const char *error;   // the whole error
        const char *hidden;  // what the file holds and the error must not show
    } cases[] = {
        // The first line of a shadow file, reached through a link made to it.
        {"root:$6$Zq9s3cr3tHash:19000:0:99999:7:::\n", "line 1 is not key = value", "s3cr3t"},
        {"# comment\n\nurl = ftp://s3cr3t.example/\n",
         "url (line 3): is neither an http:// nor an https:// address", "s3cr3t"},
        {"url = http://user:s3cr3t@127.0.0.1/\n",
         "url (line 1): holds a user name or password (give user and password_file instead)", "s3cr3t"},
        {"password = s3cr3t\n", "password (line 1): unknown setting", "s3cr3t"},
        {"s3cr3t$x = 1\n", "a setting (line 1): unknown setting", "s3cr3t"},
        {"url = http://127.0.0.1/\nbatch_max_bytes = s3cr3t\n",
         "batch_max_bytes (line 2): wants a size from 1K to 1G", "s3cr3t"},
        {"ca_file = s3cr3t.pem\n", "ca_file (line 1): no such file", "s3cr3t"},
        {"url = http://s3cr3t/\nurl = http://s3cr3t/\n",
         "url (line 2): names the same address as an earlier url line", "s3cr3t"},
        {"user = s3cr3t\nuser = s3cr3t\n", "user (line 2): given twice (first on line 1)", "s3cr3t"},
        {"user = s3cr3t:x\n",
         "user (line 1): wants a user name of printable characters without ':' or blanks", "s3cr3t"},
        {"url = http://127.0.0.1/\nspool_max_bytes = 16M\n",
         "spool_max_bytes (line 2): must be at least twice segment_max_bytes (16777216 bytes)", "16M"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        upload::Settings s;
        std::string error;
        EXPECT_FALSE(parse(c.text, &s, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find(c.hidden), std::string::npos);
    }
}

TEST_F(UploadSettings, SizesThatOverflowAreRefusedNotWrapped) {
    const struct {
        const char *line;
        bool ok;
        uint64_t segment;  // segment_max_bytes when ok
    } cases[] = {
        {"segment_max_bytes = 4G", true, uint64_t{4} << 30},
        {"segment_max_bytes = 4194304K", true, uint64_t{4} << 30},
        {"segment_max_bytes = 4194305K", false, 0},
        {"segment_max_bytes = 17179869185G", false, 0},  // 2^64 + 1 GiB: wraps to 1 GiB without the check
        {"segment_max_bytes = 17179869184G", false, 0},  // exactly 2^64
        {"segment_max_bytes = 18446744073709551616", false, 0},
        {"segment_max_bytes = 99999999999999999999999M", false, 0},
        {"segment_max_bytes = 1T", false, 0},
        {"segment_max_bytes = -1", false, 0},
        {"segment_max_bytes = 64 MiB", true, uint64_t{64} << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        upload::Settings s;
        std::string error;
        const std::string text = std::string(c.line) + "\nspool_max_bytes = 1048576G\n";
        EXPECT_EQ(parse(text, &s, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(s.limits.segment_max_bytes, c.segment);
        } else {
            EXPECT_EQ(error, "segment_max_bytes (line 1): wants a size from 4K to 4G");
        }
    }
}

// What may be held in memory while the outbox's disk refuses writes: 16M unless set, 0 holds nothing.
TEST_F(UploadSettings, MemoryHoldMaxBytesHasABoundOfItsOwn) {
    const struct {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"", true, uint64_t{16} << 20},
        {"memory_hold_max_bytes = 0\n", true, 0},
        {"memory_hold_max_bytes = 64K\n", true, uint64_t{64} << 10},
        {"memory_hold_max_bytes = 1024G\n", true, uint64_t{1} << 40},
        {"memory_hold_max_bytes = 1025G\n", false, 0},
        {"memory_hold_max_bytes = -1\n", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        upload::Settings s;
        std::string error;
        EXPECT_EQ(parse(std::string("url = http://127.0.0.1/\n") + c.text, &s, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(s.limits.memory_hold_max_bytes, c.bytes);
        } else {
            EXPECT_EQ(error, "memory_hold_max_bytes (line 2): wants a size from 0 to 1T");
        }
    }
}

TEST_F(UploadSettings, SlowLinksHaveAConnectTimeoutAndALowSpeedLimitNoTotal) {
    upload::Settings s;
    std::string error;
    ASSERT_TRUE(parse("url = http://127.0.0.1/\n", &s, &error)) << error;
    EXPECT_EQ(s.connect_timeout_seconds, 10u);
    EXPECT_EQ(s.low_speed_limit, 1024u);
    EXPECT_EQ(s.timeout_seconds, 30u);
    ASSERT_TRUE(
        parse("connect_timeout_seconds = 3\nlow_speed_limit = 2K\ntimeout_seconds = 600\n", &s, &error))
        << error;
    EXPECT_EQ(s.connect_timeout_seconds, 3u);
    EXPECT_EQ(s.low_speed_limit, 2048u);
    EXPECT_EQ(s.timeout_seconds, 600u);
    EXPECT_FALSE(parse("connect_timeout_seconds = 301\n", &s, &error));
    EXPECT_EQ(error, "connect_timeout_seconds (line 1): wants whole seconds from 1 to 300");
    EXPECT_FALSE(parse("low_speed_limit = 0\n", &s, &error));
    EXPECT_EQ(error, "low_speed_limit (line 1): wants bytes a second from 1 to 1G");
}

TEST_F(UploadSettings, SecretFilesOthersMayReadAreRefused) {
    const struct {
        const char *key;
        const char *extra;  // settings the key needs
        int line;           // the key's line
    } keys[] = {
        {"token_file", "url = https://127.0.0.1/\n", 2},
        {"password_file", "url = https://127.0.0.1/\nuser = agent\n", 3},
        {"key_file", "url = https://127.0.0.1/\ncert_file = client.pem\n", 3},
    };
    bt::write_file(dir_.path() / "etc" / "client.pem", "-----BEGIN CERTIFICATE-----\n");
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        const fs::path p = dir_.path() / "etc" / "secret";
        const std::string text = std::string(k.extra) + k.key + " = secret\n";
        upload::Settings s;
        std::string error;
        bt::write_secret(p, "s3cr3t-value\n", false);
        EXPECT_FALSE(parse(text, &s, &error));
        const std::string head =
            std::string(k.key) + " (line " + std::to_string(k.line) + "): the file is refused: ";
        EXPECT_EQ(error.compare(0, head.size(), head), 0) << error;
#ifndef _WIN32
        EXPECT_NE(error.find("it is readable by others (mode 0644); let only its owner read it (chmod 600)"),
                  std::string::npos)
            << error;
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_FALSE(parse(text, &s, &error));
        EXPECT_NE(error.find("it is readable by its group (mode 0640)"), std::string::npos) << error;
#else
        EXPECT_NE(error.find("its access list lets "), std::string::npos) << error;
#endif
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
        bt::write_secret(p, "s3cr3t-value\n", true);
        EXPECT_TRUE(parse(text, &s, &error)) << error;
    }
}

TEST_F(UploadSettings, BasicAuthenticationOnlyOverHttpsOrToLoopback) {
    secret("password", "open sesame\n");
    const struct {
        const char *url;
        bool ok;
    } cases[] = {
        {"https://store.example:8443/", true},
        {"http://127.0.0.1:8123/", true},
        {"http://127.255.0.9/", true},
        {"http://[::1]:8123/?query=x", true},
        {"http://LOCALHOST:8123/", true},
        {"http://10.0.0.1:8123/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.256/", false},
        {"http://[::2]/", false},
        {"http://store.example/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        upload::Settings s;
        std::string error;
        const std::string text =
            std::string("url = ") + c.url + "\nuser = Aladdin\npassword_file = password\n";
        EXPECT_EQ(parse(text, &s, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(s.authorization, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
        } else {
            EXPECT_EQ(error,
                      "user (line 2): basic authentication needs an https url or a loopback address "
                      "(127.0.0.0/8, ::1, localhost): the password must not cross the network in the clear");
        }
    }
    upload::Settings s;
    std::string error;
    ASSERT_TRUE(parse("url = http://127.0.0.1/\nuser = default\n", &s, &error)) << error;
    EXPECT_EQ(s.authorization, "Basic ZGVmYXVsdDo=");  // no password file: an empty password
    EXPECT_FALSE(parse("url = http://127.0.0.1/\npassword_file = password\n", &s, &error));
    EXPECT_EQ(error, "password_file (line 2): needs a user");
    secret("token", "t0ken\n");
    EXPECT_FALSE(parse("url = https://127.0.0.1/\nuser = a\ntoken_file = token\n", &s, &error));
    EXPECT_EQ(error, "user (line 2): and token_file exclude each other (both are sent as Authorization)");
    ASSERT_TRUE(parse("url = https://127.0.0.1/\ntoken_file = token\n", &s, &error)) << error;
    EXPECT_EQ(s.authorization, "Bearer t0ken");
}

TEST_F(UploadSettings, SeveralUrlsAreKeptInTheirOrderAndEachMustKeepTheCredentialsSafe) {
    secret("token", "t0ken\n");
    secret("password", "open sesame\n");
    std::string many;
    for (int i = 0; i <= 16; i++) many += "url = http://127.0.0.1:" + std::to_string(8000 + i) + "/\n";
    const struct {
        std::string text;
        std::vector<std::string> urls;  // when it is taken
        const char *error;              // else
    } cases[] = {
        {"url = http://127.0.0.1:1/\nbatch_max_envelopes = 9\nurl = http://127.0.0.2:2/?q=1\n",
         {"http://127.0.0.1:1/", "http://127.0.0.2:2/?q=1"},
         ""},
        {"url = http://b.example/\nurl = http://a.example/\nurl = http://c.example/\n",
         {"http://b.example/", "http://a.example/", "http://c.example/"},
         ""},
        {"url =\n", {}, ""},
        {"url = http://a.example/\nurl =\n", {}, "url (line 2): is empty beside another url line"},
        {"url = http://a.example/\nurl = htps://b.example/\n",
         {},
         "url (line 2): is neither an http:// nor an https:// address"},
        {many, {}, "url (line 17): is one url line too many (at most 16)"},
        {"url = https://a.example/\nurl = http://b.example/\ntoken_file = token\n",
         {},
         "token_file (line 3): needs an https url: the token must not cross the network in the clear"},
        {"url = http://127.0.0.1/\nurl = http://10.0.0.1/\nuser = a\npassword_file = password\n",
         {},
         "user (line 3): basic authentication needs an https url or a loopback address (127.0.0.0/8, ::1, "
         "localhost): the password must not cross the network in the clear"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        upload::Settings s;
        std::string error;
        const bool ok = parse(c.text, &s, &error);
        EXPECT_EQ(ok, c.error[0] == '\0') << error;
        if (!ok) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(s.urls, c.urls);
        ASSERT_EQ(s.urls_parts.size(), c.urls.size());
        EXPECT_EQ(s.url, c.urls.empty() ? std::string() : c.urls[0]);  // the first is used first
        for (size_t i = 0; i < c.urls.size(); i++) {
            upload::Url want;
            std::string why;
            ASSERT_TRUE(upload::parse_url(c.urls[i], &want, &why));
            EXPECT_EQ(s.urls_parts[i].host, want.host);
            EXPECT_EQ(s.urls_parts[i].port, want.port);
            EXPECT_EQ(s.urls_parts[i].path, want.path);
        }
        if (c.urls.size() > 1) {
            upload::use_url(&s, 1);
            EXPECT_EQ(s.url, c.urls[1]);
            EXPECT_EQ(s.parts.host, s.urls_parts[1].host);
        }
    }
}

TEST_F(UploadSettings, ASettingsFileThatLeadsOutOfTheRootIsRefused) {
    bt::TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "shadow";
    bt::write_file(outside, "root:$6$s3cr3t:19000:0:99999:7:::\n");
    const fs::path conf = dir_.path() / "etc" / "upload.conf";
    std::error_code ec;
    fs::create_symlink(outside, conf, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const std::string root = bt::utf8(dir_.path());
    std::string text;
    EXPECT_EQ(nox_settings::read_settings_file(root, bt::utf8(conf), 1 << 20, &text),
              nox_settings::Opened::kOutsideRoot);
    EXPECT_STREQ(nox_settings::opened_text(nox_settings::Opened::kOutsideRoot),
                 "leads out of the agent root (a link to a file elsewhere): refused");
    EXPECT_TRUE(text.empty());
    // A link that stays under the root is followed.
    fs::create_directories(dir_.path() / "share");
    bt::write_file(dir_.path() / "share" / "upload.conf", "url = http://127.0.0.1/\n");
    fs::remove(conf);
    fs::create_symlink(fs::path("..") / "share" / "upload.conf", conf);
    EXPECT_EQ(nox_settings::read_settings_file(root, bt::utf8(conf), 1 << 20, &text),
              nox_settings::Opened::kOk);
    EXPECT_EQ(text, "url = http://127.0.0.1/\n");
    EXPECT_EQ(
        nox_settings::read_settings_file(root, bt::utf8(dir_.path() / "etc" / "none.conf"), 1 << 20, &text),
        nox_settings::Opened::kMissing);
}

TEST(ShownUrl, UserinfoAndSecretQueryValuesAreHidden) {
    const struct {
        const char *url;
        const char *shown;
    } kCases[] = {
        {"https://store.example:8443/ingest", "https://store.example:8443/ingest"},
        {"https://alice:s3cret@store.example/ingest", "https://***@store.example/ingest"},
        {"http://alice@127.0.0.1:8123/", "http://***@127.0.0.1:8123/"},
        {"https://a:b@c@host/", "https://***@host/"},
        {"https://host/p?user=alice&password=s3cret&db=x", "https://host/p?user=alice&password=***&db=x"},
        {"https://host/?PASS=1&Token=2&KEY=3&secret=4&auth=5&signature=6",
         "https://host/?PASS=***&Token=***&KEY=***&secret=***&auth=***&signature=***"},
        {"https://host/?api_key=k&access-token=t&X-Amz-Signature=s&client.secret=c",
         "https://host/?api_key=***&access-token=***&X-Amz-Signature=***&client.secret=***"},
        {"https://host/?pass%77ord=x&%74oken=y", "https://host/?pass%77ord=***&%74oken=***"},
        // Names that only hold a secret's name are not secrets; a name without a value has nothing to hide.
        {"https://host/?keyboard=1&monkey=2&oauthx=3&token",
         "https://host/?keyboard=1&monkey=2&oauthx=3&token"},
        {"https://host/?query=INSERT%20INTO%20t%20FORMAT%20JSONEachRow&password=",
         "https://host/?query=INSERT%20INTO%20t%20FORMAT%20JSONEachRow&password=***"},
        {"https://host/?a=1&&password=x=y&", "https://host/?a=1&&password=***&"},
        {"https://host/p@q?token=t", "https://host/p@q?token=***"},
        {"https://host?key=v", "https://host?key=***"},
        {"https://host/?token=t#part", "https://host/?token=***#part"},
        {"https://host/#?token=t", "https://host/#?token=t"},
        {"", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(upload::shown_url(c.url), c.shown);
    }
}

TEST(UrlSecrets, WhatShownUrlHidesIsListedRawAndDecoded) {
    const struct {
        const char *url;
        std::vector<std::string> secrets;
    } kCases[] = {
        {"https://store.example:8443/ingest?query=INSERT", {}},
        {"https://alice:s3cret@store.example/", {"alice", "s3cret"}},
        {"https://host/p?user=alice&password=hunter2&db=x", {"hunter2"}},
        {"https://host/?api_key=k%2Fv&token=a+b", {"k%2Fv", "k/v", "a+b", "a b"}},
        {"https://host/?password=&token", {}},
        {"https://host/?token=t#part", {"t"}},
        {"", {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(upload::url_secrets(c.url), c.secrets);
    }
}

}  // namespace
