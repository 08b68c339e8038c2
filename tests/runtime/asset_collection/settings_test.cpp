/* The settings file and the task table: upload masks handed out once per change of the file, pending tasks
 * marked by it and cleared by the due-task call, lines the library cannot use, and the pause between looks.
 */
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace ac_test {
namespace {

class Settings : public AssetCollectionTest {
  protected:
    std::set<int32_t> pending_types() {
        std::set<int32_t> out;
        for (int32_t type = 1; type <= ASSET_TASK_COUNT; ++type) {
            if (pending_of(type) != 0) out.insert(type);
        }
        return out;
    }
    void clear_pending() {
        for (int32_t type : pending_types()) (void)get_assetinfo(type, nullptr, nullptr, 0, 5, nullptr);
    }
};

TEST_F(Settings, TaskTableHoldsEveryTaskInCodeOrder) {
    asset_task *tasks = nullptr;
    ASSERT_EQ(get_asset_task_list(&tasks), 0);
    ASSERT_NE(tasks, nullptr);
    for (int32_t i = 0; i < ASSET_TASK_COUNT; ++i) {
        EXPECT_EQ(tasks[i].type, i + 1);
        EXPECT_EQ(tasks[i].pending, 0);
    }
    asset_task *again = nullptr;
    ASSERT_EQ(get_asset_task_list(&again), 0);
    EXPECT_EQ(again, tasks);
    EXPECT_EQ(get_asset_task_list(nullptr), -1);
    EXPECT_EQ(initialize_asset_mutex(), 0);
    EXPECT_EQ(initialize_asset_mutex(), 0);
}

TEST_F(Settings, MaskIsHandedOutOncePerChange) {
    EXPECT_EQ(get_upload_asset_flag(), 0u);  // no file

    write_settings("upload_mask = 0x0A\n");
    EXPECT_EQ(get_upload_asset_flag(), 0xAu);
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    pass_settings_pause();
    EXPECT_EQ(get_upload_asset_flag(), 0u);  // looked at again, unchanged: no new request

    write_settings("upload_mask = 0x0A\n");  // the same text again is a new request
    EXPECT_EQ(get_upload_asset_flag(), 0xAu);

    // Two changes nobody collected in between add up.
    write_settings("upload_mask = 2\n");
    asset_task *tasks = nullptr;
    ASSERT_EQ(get_asset_task_list(&tasks), 0);  // looks at the file too
    write_settings("upload_mask = 8\n");
    EXPECT_EQ(get_upload_asset_flag(), 0xAu);

    fs::remove(root_ / "etc" / "asset_collection.conf");
    pass_settings_pause();
    EXPECT_EQ(get_upload_asset_flag(), 0u);
}

TEST_F(Settings, FileIsLookedAtAtMostOncePerPause) {
    write_settings("upload_mask = 1\n");
    EXPECT_EQ(get_upload_asset_flag(), 1u);
    write_text(root_ / "etc" / "asset_collection.conf", "upload_mask = 0x40\n");
    advance_ms(100);
    EXPECT_EQ(get_upload_asset_flag(), 0u);  // changed, but looked at 100 ms ago
    advance_ms(500);
    EXPECT_EQ(get_upload_asset_flag(), 0x40u);
}

TEST_F(Settings, PendingTasksAreSetOnceAndClearedByTheDueTaskCall) {
    write_document("HOST_SOFTWARE", "{\"list\":[]}");
    write_settings("pending = HOST_SOFTWARE, HOST_CRON\n");
    EXPECT_EQ(pending_types(), (std::set<int32_t>{6, 7}));

    // A call that returns the document does not serve the task.
    cJSON *raw = nullptr;
    ASSERT_EQ(get_assetinfo(7, &raw, nullptr, 0, 5, nullptr), 0);
    cJSON_Delete(raw);
    EXPECT_EQ(pending_of(7), 1);

    const asset_task *tasks = task_table();
    EXPECT_EQ(get_assetinfo(7, nullptr, nullptr, 0, 5, nullptr), 0);
    EXPECT_EQ(pending_of(7), 0);
    EXPECT_GT(__atomic_load_n(&tasks[6].last_run, __ATOMIC_ACQUIRE), 0);
    // Nothing found still counts as run: the flag must not stay up for ever.
    EXPECT_EQ(get_assetinfo(6, nullptr, nullptr, 0, 5, nullptr), -2);
    EXPECT_EQ(pending_of(6), 0);

    pass_settings_pause();
    EXPECT_TRUE(pending_types().empty());  // unchanged file: not set again
    write_settings("pending = HOST_SOFTWARE\n");
    EXPECT_EQ(pending_types(), (std::set<int32_t>{7}));
}

TEST_F(Settings, UnusableLinesAreIgnored) {
    const struct {
        const char *text;
        uint32_t mask;
        std::set<int32_t> pending;
    } cases[] = {
        {"upload_mask=10", 10, {}},
        {"  upload_mask\t=  4294967295   # every type\n", 0xFFFFFFFFu, {}},
        {"# upload_mask = 1\n\n   \n", 0, {}},
        {"upload_mask = 4294967296\n", 0, {}},
        {"upload_mask = 0x100000000\n", 0, {}},
        {"upload_mask = -1\n", 0, {}},
        {"upload_mask = 0x\n", 0, {}},
        {"upload_mask = 12abc\n", 0, {}},
        {"upload_mask =\n", 0, {}},
        {"upload_mask = 3\nupload_mask = junk\n", 3, {}},
        {"colour = blue\nno equals sign here\n= 5\nupload_mask = 2\n", 2, {}},
        {"pending = HOST_INFO,,NOT_A_TYPE, HOST_ALL ,IP_LIST,\npending = PROC_TYPE\n", 0, {1, 14, 15}},
        {"pending = host_info\n", 0, {}},
        {"upload_mask = 6\r\npending = HOST_USER\r\n", 6, {4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_settings(c.text);
        EXPECT_EQ(get_upload_asset_flag(), c.mask);
        EXPECT_EQ(pending_types(), c.pending);
        clear_pending();
    }
}

TEST_F(Settings, ProblemsAreLoggedOncePerChange) {
    write_settings("colour = blue\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("asset_collection.conf:1"), std::string::npos) << log;
    EXPECT_NE(log.find("colour"), std::string::npos) << log;

    pass_settings_pause();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("colour"), std::string::npos) << log;
}

// The settings file is outside input: no line shows what the file holds but its keys, and a file that is
// a link leading out of the agent root is not read at all.
TEST_F(Settings, TheFileIsNeverEchoedAndALinkOutOfTheRootIsRefused) {
    write_settings("root:$6$s3cr3t:19000\nupload_mask = s3cr3t\npending = HOST_INFO, s3cr3t\ns3cr3t$ = 1\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_NE(log.find("asset_collection.conf:1: ignored, not a `key = value` line"), std::string::npos)
        << log;
    EXPECT_NE(log.find("asset_collection.conf:3: ignored, name 2 of pending is not an asset task name"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("asset_collection.conf:4: ignored, unknown key\n"), std::string::npos) << log;
    clear_pending();

    const fs::path path = root_ / "etc" / "asset_collection.conf";
    const fs::path outside = root_.parent_path() / (root_.filename().u8string() + "_elsewhere.conf");
    write_text(outside, "upload_mask = 0x40\n");
    fs::remove(path);
    std::error_code ec;
    fs::create_symlink(outside, path, ec);
    if (ec) {
        fs::remove(outside);
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    pass_settings_pause();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    log = ::testing::internal::GetCapturedStderr();
    fs::remove(outside);
    EXPECT_NE(log.find("leads out of the agent root (a link to a file elsewhere): refused"),
              std::string::npos)
        << log;
}

// A new file put in place of the old one is a change even with the same size and modification time: the
// file's identity (inode, or volume and file index) tells them apart.
TEST_F(Settings, ReplacingTheFileIsAChangeWithTheSameSizeAndTime) {
    const fs::path path = root_ / "etc" / "asset_collection.conf";
    write_settings("upload_mask = 0x10\n");
    EXPECT_EQ(get_upload_asset_flag(), 0x10u);
    const fs::path next = root_ / "etc" / "asset_collection.conf.new";
    write_text(next, "upload_mask = 0x20\n");
    fs::last_write_time(next, fs::last_write_time(path));
    fs::rename(next, path);
    pass_settings_pause();
    EXPECT_EQ(get_upload_asset_flag(), 0x20u);
}

// A changed file another program holds (or this process may not read) is not lost: it is read once it can
// be, and its problem is logged once meanwhile.
TEST_F(Settings, FileThatCannotBeReadForNowIsReadLater) {
    const fs::path path = root_ / "etc" / "asset_collection.conf";
    write_settings("upload_mask = 0x20\npending = HOST_INFO\n");
    {
        const std::shared_ptr<void> blocked = block_reading(path);
        if (!blocked) GTEST_SKIP() << "this process reads every file";
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(get_upload_asset_flag(), 0u);
        pass_settings_pause();
        EXPECT_EQ(get_upload_asset_flag(), 0u);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(pending_types().empty());
        size_t lines = 0;
        for (size_t at = log.find("cannot be read"); at != std::string::npos;
             at = log.find("cannot be read", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << log;
    }
    pass_settings_pause();
    EXPECT_EQ(get_upload_asset_flag(), 0x20u);
    EXPECT_EQ(pending_types(), (std::set<int32_t>{1}));
    clear_pending();
    pass_settings_pause();
    EXPECT_EQ(get_upload_asset_flag(), 0u);
}

TEST_F(Settings, OversizedFileIsIgnoredAsAWhole) {
    std::string text = "upload_mask = 4\npending = HOST_INFO\n";
    text.append(64 * 1024, '#');
    write_settings(text);
    EXPECT_EQ(get_upload_asset_flag(), 0u);
    EXPECT_TRUE(pending_types().empty());
}

}  // namespace
}  // namespace ac_test

namespace ac_test {
namespace {

void collect_problem(void *context, int line, int kind, const char *key, const char *what) {
    static_cast<std::vector<std::string> *>(context)->push_back(
        std::to_string(line) + " " + std::to_string(kind) + " " + key + " " + what);
}

// The settings check answers what the library itself would make of each line, the watch keys included, and
// never the value.
TEST(SettingsCheck, EveryKeyIsJudgedAsTheLibraryReadsIt) {
    const struct {
        const char *text;
        std::vector<std::string> problems;
    } cases[] = {
        {"upload_mask = 0xA\npending = HOST_USER\nwatch = off\nwatch_types = HOST_USER, HOST_SOFTWARE\n", {}},
        {"watch = ON\nwatch_types =\n", {}},
        {"watch = sometimes\n", {"1 2 watch watch is not on or off"}},
        {"watch_types = HOST_USER, HOST_PROCESS, crimson\n",
         {"1 3 watch_types name 2 of watch_types is not a type that can be watched",
          "1 3 watch_types name 3 of watch_types is not a type that can be watched"}},
        {"pending = crimson\n", {"1 3 pending name 1 of pending is not an asset task name"}},
        {"upload_mask = crimson\n", {"1 2 upload_mask upload_mask is not a 32-bit decimal or 0x hex number"}},
        {"colour = crimson\ncrimson\n", {"1 1 colour ", "2 0  "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> problems;
        const std::string text = c.text;
        EXPECT_EQ(asset_collection_check_settings(text.data(), text.size(), collect_problem, &problems),
                  static_cast<int>(c.problems.size()));
        EXPECT_EQ(problems, c.problems);
    }
    EXPECT_EQ(asset_collection_check_settings(nullptr, 0, collect_problem, nullptr), -1);
}

}  // namespace
}  // namespace ac_test
