// The IPC command handler: message checks, the command table, the realtime request's conversion, the
// process type dump, and the scheduler reset. Messages are handed over as heap buffers of exactly their
// length, without a terminator, so that AddressSanitizer sees any read past them.

#include <cerrno>
#include <cstring>
#include <memory>

#include "plugin_test.h"

namespace {

// Hands numbered commands to host_state_cmd_handler and judges each by what the test doubles
// recorded: the log lines and the asset calls. SetUp loads the sequence number and then admits
// snapshots, so commands meet a started host. run() clears the log, calls the handler and returns
// the logged lines, which begin with first_line(cmd). It leaves the asset calls alone, so a test
// that compares collected() between commands has to clear them itself. Expected values are the
// full log texts, so a changed wording, an extra newline or a different order fails here.
class CommandTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        // As after start-up: the number loaded, then snapshots admitted.
        load_seq_at_startup(&g_host_state_ctx);
        // While init_done is 0 a snapshot is refused with -102, and the header print would log
        // that failure instead of the host_uuid line its test looks for.
        g_host_state_ctx.init_done.store(1);
    }
    // Runs one command with msg as exactly msg.size() unterminated bytes and returns the lines it logged.
    static std::vector<std::string> run(int32_t cmd, const std::string &msg) {
        dbl::state().logs.clear();
        // An empty message still gets a one-byte buffer and length 0, which keeps it apart from
        // the null pointer case: the handler runs the command for it.
        std::unique_ptr<char[]> buf(new char[msg.size() > 0 ? msg.size() : 1]);
        if (!msg.empty()) memcpy(buf.get(), msg.data(), msg.size());
        host_state_cmd_handler(nullptr, 0, cmd, buf.get(), static_cast<uint32_t>(msg.size()));
        return dbl::log_texts();
    }
    // The handler logs this line before its own checks, so it also heads the output for null,
    // overlong and unknown commands. The newline is part of the logged text.
    static std::string first_line(int32_t cmd) { return "recv ipc cmd " + std::to_string(cmd) + "\n"; }
    static std::vector<int32_t> collected() {
        std::vector<int32_t> out;
        // The header's fetches of the two IP texts go through the same recorded call, so they are
        // filtered out to leave just the types a command collected, in call order.
        for (const dbl::AssetCall &c : dbl::state().asset_calls)
            if (c.type != E_HOST_IP && c.type != E_IP_LIST) out.push_back(c.type);
        return out;
    }
};

TEST_F(CommandTest, NullMessageRunsNoCommand) {
    // The null check comes before the lookup of the code: known codes and the unknown -7 give the
    // same two lines.
    for (const int32_t cmd : {0, 5, 17, 2001, 3001, 3003, -7}) {
        SCOPED_TRACE(cmd);
        dbl::state().logs.clear();
        // The length of 3 shows that the pointer decides, not the size.
        host_state_cmd_handler(nullptr, 0, cmd, nullptr, 3);
        EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{first_line(cmd), "recv msg is null"}));
        EXPECT_EQ(dbl::state().logs[0].severity, LOG_INFO);
        EXPECT_EQ(dbl::state().logs[1].severity, LOG_CRIT);
    }
    EXPECT_TRUE(dbl::state().asset_calls.empty());
    // Code 3003 is in the list and would have set this count to 0, so a value of 1 proves the
    // reset did not run.
    EXPECT_EQ(loop_timer_count_value(), 1u);
}

TEST_F(CommandTest, MessageOf128OrMoreIsRefused) {
    // 127 bytes is the longest accepted message. The end line appears last only if the command
    // really ran, which separates this case from the refusal at 128.
    EXPECT_EQ(run(IPC_CMD_RESET_TIMER, std::string(127, 'x')).back(),
              "\n##################debug 3003 end\n\n");
    for (const uint32_t len : {128u, 129u, 4096u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(run(IPC_CMD_RESET_TIMER, std::string(len, 'x')),
                  (std::vector<std::string>{
                      first_line(3003), "recv ipc msg len exceed, msg_size[" + std::to_string(len) + "]"}));
        EXPECT_EQ(dbl::state().logs[1].severity, LOG_CRIT);
    }
    // A huge length with a short buffer: refused before anything reads the message.
    dbl::state().logs.clear();
    const char one = '1';
    // The length is compared and printed as unsigned: 0xffffffff appears as 4294967295. Taken as
    // signed it would be -1 and would slip under the limit of 128.
    host_state_cmd_handler(nullptr, 0, 2001, &one, 0xffffffffu);
    EXPECT_EQ(dbl::log_texts(),
              (std::vector<std::string>{first_line(2001), "recv ipc msg len exceed, msg_size[4294967295]"}));
}

TEST_F(CommandTest, CodesOutsideTheTableLogOnlyTheFirstLine) {
    // Several of these sit right beside known codes, such as 20 after 19, or 3000 and 3004 around
    // 3001 to 3003, so a range check that is off by one shows up.
    for (const int32_t cmd : {13, 14, 15, 16, 20, 2000, 2002, 3000, 3004, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(run(cmd, "5"), std::vector<std::string>{first_line(cmd)});
    }
    EXPECT_TRUE(dbl::state().asset_calls.empty());
}

TEST_F(CommandTest, AssetCodesCollectThatTypeInFullMode) {
    // Codes 1 to 12 are the asset type numbers themselves, so cmd serves as the command, the index
    // into type_names and the expected collected type.
    for (int32_t cmd = 1; cmd <= 12; cmd++) {
        SCOPED_TRACE(cmd);
        dbl::state().asset_calls.clear();
        const auto lines = run(cmd, "");
        EXPECT_EQ(lines.at(1), std::string("start coll run ") + type_names[cmd]);
        // Cron is announced like the others but returns before the asset library is called, hence
        // the start line together with an empty collection.
        if (cmd == E_HOST_CRON) {
            EXPECT_EQ(lines.at(2), "windows not support E_HOST_CRON, return");
            EXPECT_TRUE(collected().empty());
        } else {
            EXPECT_EQ(collected(), std::vector<int32_t>{cmd});
            EXPECT_EQ(dbl::state().asset_calls.back().option, "<null>");
        }
    }
    dbl::state().asset_calls.clear();
    run(IPC_CMD_COLL_ALL, "");
    // The full run goes through the types in ascending order; 6 is missing because that is the
    // cron type.
    EXPECT_EQ(collected(), (std::vector<int32_t>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}));
}

TEST_F(CommandTest, PrintCommandsFrameTheirWork) {
    auto lines = run(IPC_CMD_PRINT_HEADER, "");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "==start print qor_header");
    EXPECT_EQ(lines.back(), "==end print qor_header");
    // The text ends after the arrow because this fixture does not run initialize_info, so
    // host_uuid is still empty.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "host_uuid\t-> "), lines.end());

    // Before the tables exist, and while they are empty, nothing comes between the frame lines.
    const std::vector<std::string> user{first_line(18), "==start print user hash\n",
                                        "==end print user hash\n"};
    const std::vector<std::string> grp{first_line(19), "==start print usergrp hash\n",
                                       "==end print usergrp hash\n"};
    EXPECT_EQ(run(IPC_CMD_PRINT_USER_HASH, ""), user);
    EXPECT_EQ(run(IPC_CMD_PRINT_USERGRP_HASH, ""), grp);
    // Without a table the print commands return before taking the read lock. Once the tables
    // exist, the two prints below take one lock each, even though there is nothing to list.
    EXPECT_EQ(dbl::state().rdlocks.load(), 0);
    initialize_hash_table(&g_host_state_ctx);
    EXPECT_EQ(run(IPC_CMD_PRINT_USER_HASH, ""), user);
    EXPECT_EQ(run(IPC_CMD_PRINT_USERGRP_HASH, ""), grp);
    EXPECT_EQ(dbl::state().rdlocks.load(), 2);

    // The key length of 6 leaves out the terminator. The value is a heap copy that the test leaves
    // with the table and does not free.
    ASSERT_EQ(xhash_put(g_host_state_ctx.usergrp_hash_table.xhash, "admins", 6, strdup("S-1-5-32-544")), 0);
    EXPECT_EQ(run(IPC_CMD_PRINT_USERGRP_HASH, "").at(2), "admins -> S-1-5-32-544\n");
}

TEST_F(CommandTest, RealtimeRequests) {
    struct Case {
        std::string msg;
        std::vector<std::string> lines;  // after the first line, before any collection's lines
        std::vector<int32_t> collected;
    };
    const std::string erange = "msg strtol error, errno: " + std::to_string(ERANGE);
    const std::string no_digits = "msg strtol error, no digits were found";
    // The limits meet at 15 and 16 characters: 123456789012345 is converted and fails with ERANGE,
    // while 1234567890123456 is refused before conversion. Values must fit 32 bits, so 2147483648
    // is a range error and 2147483647 merely an unknown type. Trailing text is ignored, as in 7x.
    // The message with an embedded zero byte keeps its length of 3 in the log but reads as 4.
    const Case cases[] = {
        {"5", {"recv msg: 5, len: 1", "recv realtime coll task, type is HOST_PORT_LISTENING"}, {5}},
        {"0",
         {"recv msg: 0, len: 1", "recv realtime coll task, type is HOST_ALL"},
         {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}},
        {" 12", {"recv msg:  12, len: 3", "recv realtime coll task, type is HOST_WEB_APP"}, {12}},
        {"+3", {"recv msg: +3, len: 2", "recv realtime coll task, type is HOST_PROCESS"}, {3}},
        {"7x", {"recv msg: 7x, len: 2", "recv realtime coll task, type is HOST_SOFTWARE"}, {7}},
        {std::string("4\0"
                     "9",
                     3),
         {"recv msg: 4, len: 3", "recv realtime coll task, type is HOST_USER"},
         {4}},
        {"13", {"recv msg: 13, len: 2", "recv error realtime task type: 13"}, {}},
        {"-1", {"recv msg: -1, len: 2", "recv error realtime task type: -1"}, {}},
        {"-2147483648", {"recv msg: -2147483648, len: 11", "recv error realtime task type: -2147483648"}, {}},
        {"2147483647", {"recv msg: 2147483647, len: 10", "recv error realtime task type: 2147483647"}, {}},
        {"", {no_digits}, {}},
        {"abc", {no_digits}, {}},
        {" -", {no_digits}, {}},
        {"99999999999", {erange}, {}},
        {"2147483648", {erange}, {}},
        {"-2147483649", {erange}, {}},
        {"123456789012345", {erange}, {}},
        {"1234567890123456", {"error msg: 1234567890123456"}, {}},
        {std::string(100, '7'), {"error msg: " + std::string(100, '7')}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        dbl::state().asset_calls.clear();
        const auto lines = run(IPC_CMD_REALTIME_COLL, c.msg);
        ASSERT_GE(lines.size(), 1 + c.lines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1,
                                           lines.begin() + 1 + static_cast<long>(c.lines.size())),
                  c.lines);
        // A refused request must log nothing after its error. For an accepted one the collection's
        // own lines follow and are not compared here.
        if (c.collected.empty()) {
            EXPECT_EQ(lines.size(), 1 + c.lines.size());
        }
        EXPECT_EQ(collected(), c.collected);
    }
}

TEST_F(CommandTest, RealtimeLineSeverities) {
    run(IPC_CMD_REALTIME_COLL, "5");
    EXPECT_EQ(dbl::logs_with("recv msg: 5")[0].severity, LOG_INFO);
    EXPECT_EQ(dbl::logs_with("recv realtime coll task")[0].severity, LOG_DEBUG);
    // One message for each refusal: unknown type, no digits, out of range, too long. The error is
    // the last line, since 13 first logs the received message at info level.
    for (const char *msg : {"13", "x", "99999999999", "1234567890123456"}) {
        SCOPED_TRACE(msg);
        run(IPC_CMD_REALTIME_COLL, msg);
        EXPECT_EQ(dbl::state().logs.back().severity, LOG_ERR);
    }
}

TEST_F(CommandTest, ProcessTypeDump) {
    const std::string end = "\n##################debug 3001 end\n\n";
    const std::string not_supported = "windows not support _get_proc_type interface";
    struct Case {
        std::string msg;
        std::vector<std::string> lines;
    };
    // A failed type lookup does not stop the dump: the line is logged with an empty type. The end
    // line follows a failed conversion too. Unlike the realtime request, 127 digits do reach the
    // conversion here.
    const Case cases[] = {
        {"42", {not_supported, "debug: proc[42] type is ", end}},
        {"0", {not_supported, "debug: proc[0] type is ", end}},
        {"-5z", {not_supported, "debug: proc[-5] type is ", end}},
        {"x", {"msg strtol error, no digits were found", end}},
        {"", {"msg strtol error, no digits were found", end}},
        {std::string(127, '9'), {"[dump_proc_type] msg strtol error, errno: " + std::to_string(ERANGE), end}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        const auto lines = run(IPC_CMD_DUMP_PROC_TYPE, c.msg);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
    }
    dbl::state().logs.clear();
    // Called directly, because the handler turns a null message away before the dump could see it.
    dump_proc_type(nullptr);
    EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{"[dump_proc_type] params error, pid_str is NULL"});
    char type[8] = "keep";
    EXPECT_EQ(_get_proc_type(42, type, sizeof type), -1);
    // On failure the buffer keeps its old content, so a caller that prints it afterwards must have
    // set it beforehand.
    EXPECT_STREQ(type, "keep");
}

TEST_F(CommandTest, WebSiteDumpAndTimerReset) {
    dbl::state().asset_documents[E_HOST_WEB_SITE] =
        R"({"list":[{"domain":"a","virtual_path_list":[{"physical_path":"C:\\w"}]}]})";
    EXPECT_EQ(
        run(IPC_CMD_DUMP_WEB_SITE_LIST, ""),
        (std::vector<std::string>{first_line(3002), "start coll web site list run", "** a", "**** C:\\w",
                                  "\n*****************\n\n", "\n##################debug 3002 end\n\n"}));
    EXPECT_EQ(run(IPC_CMD_RESET_TIMER, ""),
              (std::vector<std::string>{first_line(3003), "\n##################debug 3003 end\n\n"}));
    // The count was 1 before the command, as the null message test shows, so 0 is the reset's own
    // effect.
    EXPECT_EQ(loop_timer_count_value(), 0u);
}

}  // namespace
