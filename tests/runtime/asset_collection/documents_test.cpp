/* Serving documents: what get_assetinfo answers for each kind of fixture file, the reduced process
 * inventory, progress reports, the time limit, and the choice of the fixture folder. */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace ac_test {
namespace {

std::atomic<int> g_progress_calls{0};
void count_progress() {
    g_progress_calls.fetch_add(1);
}
// Each report takes a second of the library's clock: a long document outlives a short time limit.
void slow_progress() {
    advance_ms(1000);
}

class Documents : public AssetCollectionTest {};

struct FileCase {
    const char *label;
    const char *text;  // null: no file at all
    int expected;
};

TEST_F(Documents, ResultFollowsTheFixtureFile) {
    const FileCase cases[] = {
        {"missing", nullptr, -2},
        {"object", "{\"host_name\":\"h\"}", 0},
        {"empty object with spaces", " \n{ }\n\n", 0},
        {"empty file", "", -1},
        {"unparsable", "{\"host_name\": ", -1},
        {"garbage after the object", "{\"a\":1} {\"b\":2}", -1},
        {"array", "[{\"a\":1}]", -1},
        {"string", "\"HOST_INFO\"", -1},
        {"number", "42", -1},
        {"null", "null", -1},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = fixtures_ / "HOST_INFO.json";
        fs::remove(path);
        if (c.text != nullptr) write_document("HOST_INFO", c.text);
        cJSON *doc = nullptr;
        EXPECT_EQ(get_assetinfo(1, &doc, nullptr, 600, 5, nullptr), c.expected);
        EXPECT_EQ(doc != nullptr, c.expected == 0);
        cJSON_Delete(doc);
    }
}

// A served document says that it is a fixture's, and which folder it came from, so that a sample host's
// inventory cannot pass for the host the agent runs on; a document that already says so keeps its word.
TEST_F(Documents, ServedDocumentsNameTheirFixtureFolder) {
    write_document("HOST_INFO", "{\"host_name\":\"sample\"}");
    write_document("HOST_USER", "{\"count\":0,\"list\":[],\"fixture_source\":\"recorded on web01\"}");
    for (const auto &c : {std::make_pair(1, utf8(fs::absolute(fixtures_).lexically_normal())),
                          std::make_pair(4, std::string("recorded on web01"))}) {
        cJSON *raw = nullptr;
        ASSERT_EQ(get_assetinfo(c.first, &raw, nullptr, 600, 5, nullptr), 0);
        json_ptr doc(raw);
        EXPECT_EQ(text_of(doc.get(), "fixture_source"), c.second);
    }
    cJSON *raw = nullptr;
    ASSERT_EQ(get_assetinfo(1, &raw, nullptr, 600, 5, nullptr), 0);
    json_ptr doc(raw);
    EXPECT_EQ(text_of(doc.get(), "host_name"), "sample") << "the document itself is unchanged";
}

TEST_F(Documents, UnusableFileIsLoggedOnceWithItsNameAndReason) {
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"{\"a\":\n  [1, 2,,]}", "invalid JSON at line 2"},
        {"[1, 2]", "not a JSON object"},
        // Texts in documents are UTF-8: a file with other bytes is refused, pointing at the first of them.
        {"{\"name\":\"a\xff\xfe\"}", "invalid UTF-8 at line 1, column 11"},
        {"{\"a\":1,\n\"path\":\"C:\\\\\xc0\xaf\"}", "invalid UTF-8 at line 2, column 13"},
        {"{\"cmd\xed\xa0\x80\":1}", "invalid UTF-8 at line 1, column 6"},
        {"{\"user\":\"\xe2\x82\"}", "invalid UTF-8 at line 1, column 10"},
        {"{\"value\":\"\xf4\x90\x80\x80\"}", "invalid UTF-8 at line 1, column 11"},
        {"{\"a\":1} \xef\xbb", "invalid UTF-8 at line 1, column 9"},
        // Deeper than the parser goes: said as such, not as a syntax error at some column.
        {nullptr, "nested too deeply (more than 1000 levels) at line 1, column 1005"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        write_document(
            "HOST_STATUS",
            c.text != nullptr ? c.text : "{\"a\":" + std::string(1001, '[') + std::string(1001, ']') + "}");
        cJSON *doc = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(get_assetinfo(2, &doc, nullptr, 0, 5, nullptr), -1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(doc, nullptr);
        size_t lines = 0;
        for (size_t at = log.find("HOST_STATUS.json"); at != std::string::npos;
             at = log.find("HOST_STATUS.json", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
}

TEST_F(Documents, SomethingOtherThanARegularFileFails) {
    fs::create_directory(fixtures_ / "HOST_USER.json");
    cJSON *doc = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_assetinfo(4, &doc, nullptr, 0, 5, nullptr), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(doc, nullptr);
    EXPECT_NE(log.find("not a regular file"), std::string::npos) << log;
}

TEST_F(Documents, ADocumentThatCannotBeOpenedFailsWithItsReason) {
    write_document("HOST_INFO", "{\"host_name\":\"h\"}");
    const std::shared_ptr<void> blocked = block_reading(fixtures_ / "HOST_INFO.json");
    if (!blocked) GTEST_SKIP() << "this process reads every file";
    cJSON *doc = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_assetinfo(1, &doc, nullptr, 0, 5, nullptr), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(doc, nullptr);
    EXPECT_NE(log.find("HOST_INFO.json cannot be read: "), std::string::npos) << log;
}

// Folder names are UTF-8 text, whatever the OS's own encoding of names.
TEST_F(Documents, FolderNamesAreUtf8) {
    const std::string name = u8"fixtures-ß-日本";
    const fs::path dir = root_ / fs::u8path(name);
    fs::create_directories(dir);
    write_text(dir / "HOST_IP.json", "{\"host_ip\":\"10.9.8.7\"}");
    ASSERT_EQ(asset_collection_set_source((utf8(root_) + "/" + name).c_str()), 0);
    cJSON *raw = nullptr;
    ASSERT_EQ(get_assetinfo(13, &raw, nullptr, 0, 5, nullptr), 0);
    json_ptr doc(raw);
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(doc.get(), "host_ip");
    ASSERT_TRUE(cJSON_IsString(ip));
    EXPECT_STREQ(ip->valuestring, "10.9.8.7");

    // The log names the file in the same text.
    fs::remove(dir / "HOST_IP.json");
    write_text(dir / "HOST_IP.json", "[]");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_assetinfo(13, nullptr, nullptr, 0, 5, nullptr), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(name), std::string::npos) << log;
}

TEST_F(Documents, FileOverTheSizeLimitIsRefusedUnread) {
    const fs::path path = fixtures_ / "HOST_SOFTWARE.json";
    write_document("HOST_SOFTWARE", "{}");
    fs::resize_file(path, 64ull * 1024 * 1024 + 1);  // sparse: costs nothing to make
    cJSON *doc = nullptr;
    EXPECT_EQ(get_assetinfo(7, &doc, nullptr, 0, 5, nullptr), -1);
    EXPECT_EQ(doc, nullptr);
}

TEST_F(Documents, TypesAndOptionsOutsideTheInterfaceFail) {
    write_document("HOST_ALL", "{}");
    write_document("HOST_PROCESS", process_document(2));
    const struct {
        int32_t type;
        const char *option;
    } cases[] = {
        {0, nullptr},         {-1, nullptr},     {16, nullptr}, {INT32_MIN, nullptr},
        {INT32_MAX, nullptr}, {3, "full_level"}, {3, ""},       {3, "simple_level "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + (c.option ? c.option : "(null)"));
        cJSON sentinel;
        std::memset(&sentinel, 0, sizeof sentinel);
        cJSON *doc = &sentinel;  // a failed call must not touch it
        EXPECT_EQ(get_assetinfo(c.type, &doc, c.option, 0, 5, nullptr), -1);
        EXPECT_EQ(doc, &sentinel);
        EXPECT_EQ(get_assetinfo(c.type, nullptr, c.option, 0, 5, nullptr), -1);
    }
}

TEST_F(Documents, SimpleLevelKeepsOnlyTheProcessIdentity) {
    write_document("HOST_PROCESS", process_document(3));
    cJSON *raw = nullptr;
    ASSERT_EQ(get_assetinfo(3, &raw, "simple_level", 0, 5, nullptr), 0);
    json_ptr doc(raw);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(doc.get(), "count"),
              nullptr);  // the rest of the document stays
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(doc.get(), "list");
    ASSERT_EQ(cJSON_GetArraySize(list), 3);
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        std::vector<std::string> names;
        for (const cJSON *m = entry->child; m != nullptr; m = m->next) names.emplace_back(m->string);
        EXPECT_EQ(names, (std::vector<std::string>{"pid", "ppid", "name", "process_path"}));
    }

    // Without the option the inventory is whole.
    ASSERT_EQ(get_assetinfo(3, &raw, nullptr, 0, 5, nullptr), 0);
    json_ptr full(raw);
    const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(full.get(), "list"), 0);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(first, "process_md5"), nullptr);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(first, "cmdline"), nullptr);

    // Only processes have a reduced form; other types come whole.
    write_document("HOST_USER", "{\"list\":[{\"name\":\"Administrator\",\"groups\":[\"Administrators\"]}]}");
    ASSERT_EQ(get_assetinfo(4, &raw, "simple_level", 0, 5, nullptr), 0);
    json_ptr users(raw);
    const cJSON *user = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(users.get(), "list"), 0);
    EXPECT_NE(cJSON_GetObjectItemCaseSensitive(user, "groups"), nullptr);
}

// The reduced inventory says that it is one, once and after its list, whatever the source wrote; a whole
// document, and a type without a reduced form asked at the simple level, carry no such member.
TEST_F(Documents, ReducedInventoryIsMarkedSimple) {
    write_document("HOST_USER", "{\"count\":1,\"list\":[{\"name\":\"Administrator\"}]}");
    const struct {
        const char *label;
        int32_t type;
        const char *option;
        const char *process_file;  // HOST_PROCESS.json for the case
        const char *level;         // null: no "collection_level"
    } cases[] = {
        {"reduced", 3, "simple_level", nullptr, "simple"},
        {"whole", 3, nullptr, nullptr, nullptr},
        {"users at the simple level", 4, "simple_level", nullptr, nullptr},
        {"the file's own marker gives way", 3, "simple_level",
         "{\"collection_level\":\"full\",\"count\":1,\"list\":[{\"pid\":1,\"name\":\"a\"}]}", "simple"},
        {"a whole document keeps the file's member", 3, nullptr,
         "{\"collection_level\":\"full\",\"count\":1,\"list\":[{\"pid\":1,\"name\":\"a\"}]}", "full"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_document("HOST_PROCESS",
                       c.process_file != nullptr ? std::string(c.process_file) : process_document(2));
        cJSON *raw = nullptr;
        ASSERT_EQ(get_assetinfo(c.type, &raw, c.option, 0, 5, nullptr), 0);
        json_ptr doc(raw);
        std::vector<std::string> names;
        for (const cJSON *m = doc->child; m != nullptr; m = m->next) names.emplace_back(m->string);
        const auto count = std::count(names.begin(), names.end(), "collection_level");
        if (c.level == nullptr) {
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_EQ(count, 1);
        EXPECT_EQ(text_of(doc.get(), "collection_level"), c.level);
        const auto at = [&](const char *name) {
            return std::find(names.begin(), names.end(), name) - names.begin();
        };
        if (c.option != nullptr) {
            EXPECT_GT(at("collection_level"), at("list"));
        }
    }
}

TEST_F(Documents, ProgressIsReportedEveryHundredEntries) {
    write_document("HOST_PROCESS", process_document(1000));
    g_progress_calls = 0;
    cJSON *raw = nullptr;
    ASSERT_EQ(get_assetinfo(3, &raw, nullptr, 0, 5, &count_progress), 0);
    json_ptr doc(raw);
    EXPECT_GE(g_progress_calls.load(), 10);

    // Every call reports at least once, also when it finds nothing or is refused.
    for (int32_t type : {6, 0, 99}) {
        g_progress_calls = 0;
        (void)get_assetinfo(type, nullptr, nullptr, 0, 5, &count_progress);
        EXPECT_GE(g_progress_calls.load(), 1) << type;
    }
}

TEST_F(Documents, TimeLimitGivesUpAndReleasesTheDocument) {
    write_document("HOST_PROCESS", process_document(1000));
    // The 1000-entry walk reports a dozen times, each report a second later on the library's clock.
    const struct {
        int32_t limit;
        int expected;
    } cases[] = {{0, 0}, {-1, 0}, {60, 0}, {5, -1}, {1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        cJSON *doc = nullptr;
        EXPECT_EQ(get_assetinfo(3, &doc, nullptr, c.limit, 5, &slow_progress), c.expected);
        EXPECT_EQ(doc != nullptr, c.expected == 0);
        cJSON_Delete(doc);
        EXPECT_EQ(get_assetinfo(3, nullptr, "simple_level", c.limit, 5, &slow_progress), c.expected);
    }
}

TEST_F(Documents, NullOutputCollectsAndDiscards) {
    write_document("HOST_INFO", "{\"host_name\":\"h\"}");
    write_document("HOST_STATUS", "[]");
    EXPECT_EQ(get_assetinfo(1, nullptr, nullptr, 0, 5, nullptr), 0);
    EXPECT_EQ(get_assetinfo(2, nullptr, nullptr, 0, 5, nullptr), -1);
    EXPECT_EQ(get_assetinfo(6, nullptr, nullptr, 0, 5, nullptr), -2);
}

TEST_F(Documents, SourceFolderCanBeChosenAndReset) {
    write_document("HOST_IP", "{\"host_ip\":\"10.0.0.1\"}");
    const fs::path shipped = root_ / "share" / "host_state" / "fixtures";
    fs::create_directories(shipped);
    write_text(shipped / "HOST_IP.json", "{\"host_ip\":\"10.0.0.2\"}");

    const auto host_ip = [] {
        cJSON *raw = nullptr;
        if (get_assetinfo(13, &raw, nullptr, 0, 5, nullptr) != 0) return std::string("(failed)");
        json_ptr doc(raw);
        const cJSON *ip = cJSON_GetObjectItemCaseSensitive(doc.get(), "host_ip");
        return std::string(cJSON_IsString(ip) ? ip->valuestring : "(no text)");
    };
    EXPECT_EQ(host_ip(), "10.0.0.1");
    // A folder that does not exist is refused and the source stays as it was.
    EXPECT_EQ(asset_collection_set_source(utf8(root_ / "nowhere").c_str()), -1);
    EXPECT_EQ(host_ip(), "10.0.0.1");
    // Back to the default: the live host, not the fixtures that an agent root ships.
    EXPECT_EQ(asset_collection_set_source(nullptr), 0);
    EXPECT_NE(host_ip(), "10.0.0.2");
    EXPECT_NE(host_ip(), "10.0.0.1");
}

}  // namespace
}  // namespace ac_test
