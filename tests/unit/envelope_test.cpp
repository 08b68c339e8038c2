// The upload envelope: the stamps, the eight members in order, the numbers, and every failure path, each
// with what it logs, returns, consumes and leaves in the document (and nothing leaked, under ASan).

#include <cmath>
#include <cstdlib>
#include <memory>

#include "json_ptr.h"
#include "nox_test_support.h"
#include "plugin_test.h"

namespace {

using nox::json_ptr;

// Builds upload envelopes with format_info and parses them back with cJSON to compare members,
// values and order. The fixture sets up the header from fixed IP documents and admits snapshots;
// build() then parses a document, which format_info stamps in place before wrapping its text as
// the message member. Tests look at both sides: the stamped doc_ and the envelope text in out_.
// The sequence number lives in the global context, so it carries over from one build to the next
// within a test. The name list follows the child and next links, so it shows order and duplicates,
// and is empty for a null object.
std::vector<std::string> member_names(const cJSON *obj) {
    std::vector<std::string> out;
    for (const cJSON *c = obj != nullptr ? obj->child : nullptr; c != nullptr; c = c->next)
        out.push_back(c->string);
    return out;
}

using nox_test::text_of;

class EnvelopeTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        // Both documents must be in place before initialize_info, which fetches them once into the
        // header fields that the envelopes copy.
        dbl::state().asset_documents[E_HOST_IP] = "{\"host_ip\":\"10.0.0.7\"}";
        dbl::state().asset_documents[E_IP_LIST] = "{\"ip_list\":\"10.0.0.7,fe80::1\"}";
        ASSERT_EQ(initialize_info(&g_host_state_ctx), 0);
        g_host_state_ctx.init_done.store(1);
        // Drops the set-up's log lines, so that a test counts just those of its own builds.
        dbl::state().logs.clear();
    }
    // Builds one envelope of `type` around a copy of `doc_text`; the document is kept in doc_.
    int build(int32_t type, const char *doc_text = "{\"name\":\"svc \\\"a\\\"\",\"n\":5}") {
        // The reset frees the previous document, but out_ is simply handed over again. A test that
        // builds twice must free it and set it to null in between, or the first text leaks.
        doc_.reset(cJSON_Parse(doc_text));
        return format_info(type, doc_.get(), &out_);
    }
    void TearDown() override {
        // The envelope text is heap memory owned by the caller. After a refusal the pointer is
        // still null, for which free does nothing.
        free(out_);
        PluginTest::TearDown();
    }
    json_ptr doc_;
    char *out_ = nullptr;
};

TEST_F(EnvelopeTest, EnvelopeCarriesHeaderAndStampedDocument) {
    ASSERT_EQ(build(E_HOST_WEB_SITE), 0);
    ASSERT_NE(out_, nullptr);
    // Line breaks inside strings would be escaped, so a raw newline could come only from formatted
    // printing.
    EXPECT_EQ(std::string(out_).find('\n'), std::string::npos);
    const json_ptr env(cJSON_Parse(out_));
    ASSERT_TRUE(env);
    EXPECT_EQ(member_names(env.get()),
              (std::vector<std::string>{"send_time", "send_timestamp", "host_uuid", "host_ip", "ip_list",
                                        "seq_id", "app_name", "message"}));
    EXPECT_EQ(text_of(env.get(), "send_time"), "2023-11-14T22:13:20.000Z");
    // 1700000000000 ms is 2023-11-14T22:13:20 UTC, the same instant as send_time above.
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "send_timestamp")->valuedouble, 1700000000000.0);
    EXPECT_EQ(text_of(env.get(), "host_uuid"), "1234567");
    EXPECT_EQ(text_of(env.get(), "host_ip"), "10.0.0.7");
    EXPECT_EQ(text_of(env.get(), "ip_list"), "10.0.0.7,fe80::1");
    // The number travels as text, not as a JSON number, and starts at 1 in a fresh context.
    EXPECT_EQ(text_of(env.get(), "seq_id"), "1");
    EXPECT_EQ(text_of(env.get(), "app_name"), "brim-windows");

    // The message is the document's own one-line text, with its stamps as its last members.
    const std::string message = text_of(env.get(), "message");
    // format_info stamped this very document rather than a copy, so printing it afterwards must
    // give the message byte for byte.
    char *printed = cJSON_PrintUnformatted(doc_.get());
    EXPECT_EQ(message, printed);
    free(printed);
    const json_ptr inner(cJSON_Parse(message.c_str()));
    EXPECT_EQ(
        member_names(inner.get()),
        (std::vector<std::string>{"name", "n", "record_time", "record_timestamp", "event_id", "event_name"}));
    EXPECT_EQ(text_of(inner.get(), "name"), "svc \"a\"");
    EXPECT_EQ(text_of(inner.get(), "record_time"), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(cJSON_GetObjectItem(inner.get(), "record_timestamp")->valuedouble, 1700000000000.0);
    EXPECT_EQ(text_of(inner.get(), "event_id"), "HOST_WEB_SITE");
    EXPECT_EQ(text_of(inner.get(), "event_name"), "Host Web Site");

    EXPECT_EQ(dbl::count_logs("get_cur_timestamp success. ret: 0"), 1u);
    EXPECT_EQ(dbl::state().create2_foreign_ctx, 0);
    EXPECT_GE(dbl::state().os_mutex_locks.load(), 1);  // the header texts were copied under the lock
    // Equal counts show that no path of set-up or build left the header lock held.
    EXPECT_EQ(dbl::state().os_mutex_locks.load(), dbl::state().os_mutex_unlocks.load());
    EXPECT_EQ(dbl::state().mutex_locks.load(), 0);  // the base library's lock calls are not imported
}

TEST_F(EnvelopeTest, DocumentsOwnStampMembersGiveWaySoEachStampIsSingleAndLast) {
    struct Case {
        const char *doc;
        std::vector<std::string> kept;  // the document's own members left, in order, before the stamps
    };
    // In the first document both event_id members go as well as Event_ID, so removal must repeat
    // until no match is left instead of stopping at the first. The type of the old value does not
    // matter: 7 and an object are removed like text.
    const Case cases[] = {
        {"{\"record_time\":\"1999\",\"name\":\"a\",\"event_id\":\"X\",\"event_id\":\"Y\","
         "\"event_name\":7,\"Event_ID\":\"gone\",\"record_timestamp\":{\"v\":1}}",
         {"name"}},
        // Names as cJSON finds them, whatever their case; a longer or shorter name is another member.
        {"{\"RECORD_TIME\":1,\"event_idx\":2,\"Record_TimeStamp\":3,\"event\":4,\"EVENT_NAME\":5}",
         {"event_idx", "event"}},
        // Every member is a stamp's name: the first, middle and last links all go.
        {"{\"event_name\":1,\"record_time\":2,\"record_timestamp\":3,\"event_id\":4}", {}},
        {"{\"event_name\":\"n\"}", {}},
        {"{\"a\":1,\"record_time\":\"x\"}", {"a"}},
        {"{}", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        ASSERT_EQ(build(E_HOST_PROCESS, c.doc), 0);
        std::vector<std::string> want = c.kept;
        for (const char *stamp : {"record_time", "record_timestamp", "event_id", "event_name"})
            want.push_back(stamp);
        EXPECT_EQ(member_names(doc_.get()), want);
        // What the server reads: the message parsed, each stamp's value the envelope's own.
        const json_ptr env(cJSON_Parse(out_));
        const json_ptr inner(cJSON_Parse(text_of(env.get(), "message").c_str()));
        EXPECT_EQ(member_names(inner.get()), want);
        // A reader that looks a stamp up the way cJSON does (without regard to case) finds the stamp, not
        // a member of the document's own.
        auto exact = [&inner](const char *name) {
            const cJSON *item = cJSON_GetObjectItemCaseSensitive(inner.get(), name);
            return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("<not text>");
        };
        // cJSON_GetObjectItem returns the first match without regard to case. An Event_ID left
        // over from the document would stand before the stamp and be found in its place.
        for (const char *name : {"Event_ID", "EVENT_ID", "Record_Time"}) {
            const cJSON *item = cJSON_GetObjectItem(inner.get(), name);
            ASSERT_TRUE(cJSON_IsString(item)) << name;
            EXPECT_STREQ(item->string, name[0] == 'R' ? "record_time" : "event_id") << name;
        }
        EXPECT_EQ(exact("record_time"), "2023-11-14T22:13:20.000Z");
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(inner.get(), "record_timestamp")->valuedouble,
                  1700000000000.0);
        EXPECT_EQ(exact("event_id"), "HOST_PROCESS");
        EXPECT_EQ(exact("event_name"), "Host Process");
        // The chain stays whole both ways: the first member's prev is the last member.
        const cJSON *first = doc_->child;
        ASSERT_NE(first, nullptr);
        // cJSON appends through the first member's prev link, which must name the tail. If
        // removing the first or last member left it stale, the next stamp would be attached to the
        // wrong place and could be lost.
        EXPECT_STREQ(first->prev->string, "event_name");
        EXPECT_EQ(first->prev->next, nullptr);
        // The next round's build overwrites out_, so it is released here.
        free(out_);
        out_ = nullptr;
    }
}

TEST_F(EnvelopeTest, EventNamesFollowTheType) {
    // The display name matches the type name with spaces for underscores and capitals at word
    // starts: HOST_WEB_SITE becomes Host Web Site. Cron is included because an envelope can be
    // built for it although its collection is refused.
    const std::pair<int32_t, const char *> cases[] = {
        {E_HOST_INFO, "Host Info"},         {E_HOST_PROCESS, "Host Process"},
        {E_HOST_SOFTWARE, "Host Software"}, {E_HOST_WEB_SITE, "Host Web Site"},
        {E_HOST_WEB_APP, "Host Web App"},   {E_HOST_CRON, "Host Cron"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(build(c.first), 0);
        EXPECT_EQ(text_of(doc_.get(), "event_id"), type_names[c.first]);
        EXPECT_EQ(text_of(doc_.get(), "event_name"), c.second);
        free(out_);
        out_ = nullptr;
    }
}

TEST_F(EnvelopeTest, ConsecutiveEnvelopesCarryConsecutiveNumbers) {
    ASSERT_EQ(build(E_HOST_INFO), 0);
    const json_ptr first(cJSON_Parse(out_));
    free(out_);
    out_ = nullptr;
    ASSERT_EQ(build(E_HOST_INFO), 0);
    const json_ptr second(cJSON_Parse(out_));
    // The numbers are compared with each other, not with 1 and 2, so the test holds whatever
    // number the context started from.
    EXPECT_EQ(std::strtoull(text_of(second.get(), "seq_id").c_str(), nullptr, 10),
              std::strtoull(text_of(first.get(), "seq_id").c_str(), nullptr, 10) + 1);
    EXPECT_EQ(text_of(first.get(), "app_name"), "brim-windows");
    EXPECT_EQ(text_of(second.get(), "app_name"), "brim-windows");
}

TEST_F(EnvelopeTest, SequenceNumberIsSentInFull) {
    // A double holds whole numbers exactly up to 9007199254740992, so 1234567890123456789 would be
    // rounded if it were sent as a JSON number. The last value is one below the 64-bit maximum, so
    // taking it does not yet wrap the counter.
    const uint64_t numbers[] = {999999999999999ull, 1000000000000000ull, 1234567890123456789ull,
                                18446744073709551614ull};
    for (uint64_t n : numbers) {
        seq_id_store(&g_host_state_ctx, n);
        ASSERT_EQ(build(E_HOST_INFO), 0);
        const json_ptr env(cJSON_Parse(out_));
        EXPECT_EQ(text_of(env.get(), "seq_id"), std::to_string(n));
        free(out_);
        out_ = nullptr;
    }
}

TEST_F(EnvelopeTest, TimeNumbersAreExactForEveryRealDate) {
    struct Case {
        int year, month, day, hour, minute, second, msec;
        const char *ms_text;
    };
    // The millisecond number is cut to whole seconds: 1.999 seconds after the epoch gives 1000.
    // The years 2038 and 2106 are where the seconds reach 2147483648 and 4294967296, just past
    // signed and unsigned 32 bits. The last row is the latest second with a four-digit year.
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 1, 999, "1000"},
        {2038, 1, 19, 3, 14, 8, 0, "2147483648000"},
        {2106, 2, 7, 6, 28, 16, 0, "4294967296000"},
        {9999, 12, 31, 23, 59, 59, 999, "253402300799000"},
    };
    for (const Case &c : cases) {
        dbl::set_utc(c.year, c.month, c.day, c.hour, c.minute, c.second, c.msec);
        ASSERT_EQ(build(E_HOST_INFO), 0);
        const std::string env = out_;
        // The comma right after the digits rules out a fraction, an exponent or further digits,
        // which the parsed value alone would not reveal.
        EXPECT_NE(env.find(std::string("\"send_timestamp\":") + c.ms_text + ","), std::string::npos) << env;
        // The document is a string inside the envelope, so its quotes appear in the raw text with
        // a backslash before them.
        EXPECT_NE(env.find(std::string("\\\"record_timestamp\\\":") + c.ms_text + ","), std::string::npos)
            << env;
        const json_ptr parsed(cJSON_Parse(out_));
        EXPECT_EQ(cJSON_GetObjectItem(parsed.get(), "send_timestamp")->valuedouble,
                  static_cast<double>(std::strtoull(c.ms_text, nullptr, 10)));
        free(out_);
        out_ = nullptr;
    }
}

TEST_F(EnvelopeTest, RefusalsBeforeTheNumberIsTaken) {
    struct Case {
        const char *name;
        void (*arrange)();
        int result;
        const char *line;
        int severity;
        bool stamped;
    };
    // One build reads the clock twice, first for the stamps and then for the snapshot. Failing
    // reading 1 stops before the document is touched; failing reading 2, or a host that is not
    // started, stops after stamping. The snapshot's own code, -102 or -1, is passed on as the
    // result.
    const Case cases[] = {
        {"first clock reading", [] { dbl::state().failing_utc_reads = {1}; }, -1,
         "get_cur_timestamp fail, ACTION_RETURN, ret: -1", LOG_ERR, false},
        {"not started", [] { g_host_state_ctx.init_done.store(0); }, -102, "get_log_qor_header_util failed!",
         LOG_ERR, true},
        {"snapshot's clock reading", [] { dbl::state().failing_utc_reads = {2}; }, -1,
         "get_log_qor_header_util failed!", LOG_ERR, true},
    };
    for (const Case &c : cases) {
        g_host_state_ctx.init_done.store(1);
        dbl::state().failing_utc_reads.clear();
        // The readings to fail are counted from this value, so it returns to 0 with each case;
        // otherwise reading 1 would already be past.
        dbl::state().utc_reads = 0;
        dbl::state().logs.clear();
        c.arrange();
        const uint64_t seq_before = g_host_state_ctx.seq_id;
        EXPECT_EQ(build(E_HOST_INFO), c.result) << c.name;
        EXPECT_EQ(out_, nullptr) << c.name;
        // A refused build must not use up a number, or the server would see a gap.
        EXPECT_EQ(g_host_state_ctx.seq_id, seq_before) << c.name;
        const auto l = dbl::logs_with(c.line);
        ASSERT_EQ(l.size(), 1u) << c.name;
        EXPECT_EQ(l[0].severity, c.severity) << c.name;
        // The default document has two members of its own; four stamps make six.
        EXPECT_EQ(member_names(doc_.get()).size(), c.stamped ? 6u : 2u) << c.name;
    }
}

TEST_F(EnvelopeTest, MalformedCallsAreRefusedWithoutReadingTheTables) {
    char *out = nullptr;
    EXPECT_EQ(format_info(E_HOST_INFO, nullptr, &out), 1);
    // An array has no named members to stamp, so it is refused like a null document.
    const json_ptr array(cJSON_Parse("[1,2]"));
    EXPECT_EQ(format_info(E_HOST_INFO, array.get(), &out), 1);
    const json_ptr doc(cJSON_Parse("{}"));
    // The type is used as an index into the name tables, so it has to be checked first; 0 and 13
    // lie just outside the valid 1 to 12.
    for (int32_t type : {-1, 0, 13, 15, 16, 1000}) EXPECT_EQ(format_info(type, doc.get(), &out), 1) << type;
    EXPECT_EQ(out, nullptr);
    // The object is still empty, so the type check came before any stamping.
    EXPECT_EQ(cJSON_GetArraySize(doc.get()), 0);
    EXPECT_EQ(g_host_state_ctx.seq_id, 1u);
}

TEST_F(EnvelopeTest, LargeDocumentTravelsWhole) {
    // One mebibyte of text: a fixed-size buffer anywhere on the way would cut it. The quote member
    // checks that escapes survive being nested twice, since its two characters are escaped in the
    // message and again in the envelope.
    const std::string big(1 << 20, 'x');
    const std::string doc_text = "{\"blob\":\"" + big + "\",\"quote\":\"\\\"\\\\\"}";
    ASSERT_EQ(build(E_HOST_SOFTWARE, doc_text.c_str()), 0);
    const json_ptr env(cJSON_Parse(out_));
    const json_ptr inner(cJSON_Parse(text_of(env.get(), "message").c_str()));
    EXPECT_EQ(text_of(inner.get(), "blob"), big);
    EXPECT_EQ(text_of(inner.get(), "quote"), "\"\\");
}

// The envelope text is exactly what cJSON prints for it, whatever bytes the document's text holds: quotes
// and backslashes of its strings, and (through a raw member) every control character, DEL and UTF-8.
TEST_F(EnvelopeTest, EnvelopeTextIsCJsonsOwnPrint) {
    // Bytes 1 to 31 are included and 0 is not, because the raw text is passed as a C string and
    // would end there.
    std::string raw = "\"";
    for (int c = 1; c < 32; c++) raw += static_cast<char>(c);
    raw += "\x7f\xc3\xa9\xe2\x82\xac \\ /\"";
    doc_.reset(cJSON_Parse("{\"name\":\"svc \\\"a\\\" \\\\x\",\"tab\":\"a\\tb\\u0001\",\"n\":-1.5e300}"));
    ASSERT_NE(doc_, nullptr);
    // cJSON prints a raw member unchecked, and a backslash before a space is no JSON escape, so
    // the message is compared as text below and not parsed.
    ASSERT_NE(cJSON_AddRawToObject(doc_.get(), "raw", raw.c_str()), nullptr);
    // Calls format_info directly because build() would parse a new document and lose the raw
    // member.
    ASSERT_EQ(format_info(E_HOST_PROCESS, doc_.get(), &out_), 0);

    const json_ptr env(cJSON_Parse(out_));
    ASSERT_NE(env, nullptr);
    char *reprinted = cJSON_PrintUnformatted(env.get());
    ASSERT_NE(reprinted, nullptr);
    EXPECT_STREQ(out_, reprinted);
    free(reprinted);
    char *printed = cJSON_PrintUnformatted(doc_.get());
    ASSERT_NE(printed, nullptr);
    EXPECT_EQ(text_of(env.get(), "message"), printed);
    EXPECT_NE(text_of(env.get(), "message").find(raw), std::string::npos);
    free(printed);
}

// Every single allocation of a build failing in turn: each gives a row of the failure table (or an item
// that could not be made), nothing handed out, and nothing leaked.
TEST_F(EnvelopeTest, EveryFailedAllocationIsCleanedUpAndReported) {
    // The same document and number for every round, parsed with cJSON's own allocator.
    auto arrange = [this] {
        dbl::reset();
        seq_id_store(&g_host_state_ctx, 500);
        doc_.reset(cJSON_Parse("{\"name\":\"x\",\"list\":[{\"a\":1},{\"b\":\"two\"}]}"));
    };
    arrange();
    // With 0 nothing fails. This round just counts the allocations of a successful build, which
    // sets the upper bound of the loop below.
    dbl::fail_cjson_alloc(0);
    ASSERT_EQ(format_info(E_HOST_PROCESS, doc_.get(), &out_), 0);
    const int total = dbl::cjson_allocs();
    free(out_);
    out_ = nullptr;
    // Guards against a count that stayed near zero, with which the loop would hardly run and the
    // test would pass without checking anything.
    ASSERT_GT(total, 10);

    const char *const stamp_items[] = {"record_time", "record_timestamp", "event_id", "event_name"};
    std::map<std::string, int> seen;
    for (int nth = 1; nth <= total; nth++) {
        arrange();
        dbl::fail_cjson_alloc(nth);
        const int result = format_info(E_HOST_PROCESS, doc_.get(), &out_);
        // Switched off at once, so that the next document is parsed with working allocations.
        dbl::fail_cjson_alloc(0);
        EXPECT_EQ(result, 1) << "allocation " << nth;
        EXPECT_EQ(out_, nullptr) << "allocation " << nth;
        const auto errs = dbl::logs_with("fail");
        const auto crit = dbl::logs_with("print msg_str error");
        // One failure gives exactly one line, so a caller up the chain must not report it again.
        // The search for "fail" also finds "failed".
        ASSERT_EQ(errs.size() + crit.size(), 1u) << "allocation " << nth;
        const dbl::LogLine &line = crit.empty() ? errs[0] : crit[0];
        std::string row = line.text;
        bool number_taken = true;
        if (row.rfind("[format_info] create item ", 0) == 0) {
            // The prefix is 26 characters long and " failed" is 7. For record_time the row has 44
            // characters, which leaves 44 - 26 - 7 = 11, the item's name.
            const std::string item = row.substr(26, row.size() - 26 - 7);
            for (const char *s : stamp_items)
                if (item == s) number_taken = false;
            row = "item";
        }
        seen[row]++;
        EXPECT_EQ(line.severity, row == "print msg_str error" ? LOG_CRIT : LOG_ERR) << row;
        EXPECT_EQ(g_host_state_ctx.seq_id, number_taken ? 501u : 500u) << "allocation " << nth << ": " << row;
    }
    EXPECT_EQ(seen.count("[format_info] cJSON_CreateObject all_msg failed"), 1u);
    EXPECT_EQ(seen.count("print msg_str error"), 1u);
    EXPECT_EQ(seen.count("[format_info] cJSON_PrintUnformatted send_msg failed"), 1u);
    EXPECT_EQ(seen["[format_info] cJSON_CreateObject all_msg failed"], 1);
    // Four stamps and eight envelope members are twelve items, and each needs at least one
    // allocation.
    EXPECT_GE(seen["item"], 12);

    // One more than the build needs: it goes through.
    arrange();
    dbl::fail_cjson_alloc(total + 1);
    EXPECT_EQ(format_info(E_HOST_PROCESS, doc_.get(), &out_), 0);
}

TEST_F(EnvelopeTest, FailedItemCreationIsReportedPerItem) {
    // Creations 1 to 4 are the stamps, 5 to 11 the envelope's members, 12 the message.
    const std::pair<int, const char *> cases[] = {{1, "record_time"},    {4, "event_name"}, {5, "send_time"},
                                                  {6, "send_timestamp"}, {11, "app_name"},  {12, "message"}};
    for (const auto &c : cases) {
        // The creation to fail is found by counting calls, so the count restarts for each case.
        // Parsing the document in build() does not add to it: creation 1 is still record_time.
        dbl::state().create2_calls = 0;
        dbl::state().failing_create2 = c.first;
        dbl::state().logs.clear();
        EXPECT_EQ(build(E_HOST_USER), 1) << c.second;
        EXPECT_EQ(out_, nullptr);
        EXPECT_EQ(dbl::count_logs(std::string("[format_info] create item ") + c.second + " failed"), 1u);
    }
}

}  // namespace
