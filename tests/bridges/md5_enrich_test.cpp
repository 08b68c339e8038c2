// The process MD5 enrichment against a scripted get_file_md5 and a recording error_output: which entries
// get a digest, which keep their old value, where the walk stops, and the exact lines logged on the way.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "md5_enrich.h"
#include "plugins/cap_process_utils.h"
#include "wyrbase.h"

namespace {

// One logged line as the tests compare it. The source line number is left out, so that moving code
// in md5_enrich.cpp does not upset the expectations.
struct Line {
    int severity;
    std::string file;
    std::string text;
    bool operator==(const Line &o) const {
        return severity == o.severity && file == o.file && text == o.text;
    }
};

// Lets a failed comparison print the lines as text instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "{" << l.severity << ", " << l.file << ", \"" << l.text << "\"}";
}

// What the scripted get_file_md5 answers for one path. With a status other than 0 the caller's
// buffer is not touched.
struct Answer {
    int32_t status;
    std::string digest;            // copied into the buffer on status 0, at most 33 bytes, as given
    bool fail_next_alloc = false;  // the allocation right after this answer fails
};

// Shared between the tests and the two C functions at the end of the file: the answers go in, the
// paths asked for and the lines logged come out. SetUp fills or empties these three before each
// test.
std::map<std::string, Answer> g_answers;
std::vector<std::string> g_asked;
std::vector<Line> g_lines;
bool g_fail_alloc = false;

// Serves cJSON's allocations. The flag is cleared before the failure is returned, so exactly one
// allocation fails and printing the document afterwards works again.
void *test_malloc(size_t n) {
    if (g_fail_alloc) {
        g_fail_alloc = false;
        return nullptr;
    }
    return malloc(n);
}

Line md5_line(int severity, const std::string &text) {
    return Line{severity, "md5_enrich.cpp", text};
}

Line failed_line(const std::string &path, int status) {
    return md5_line(LOG_DEBUG,
                    "[host-state] " + path + " file get md5 failed, ret: " + std::to_string(status) + " !");
}

// Logged by the walk over a list when an entry ends it. An entry that failed for a reason of its
// own logs that first, so a bad path in a list gives kPathError and then kNeedNot. A document
// without a list does not log it.
const Line kNeedNot = md5_line(LOG_DEBUG, "this obj needn't fill md5");
const Line kPathError = md5_line(LOG_DEBUG, "process_path error");
const Line kCreateFailed = md5_line(LOG_CRIT, "cJSON_CreateString md5_obj failed");

constexpr const char *kMd5A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char *kMd5B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char *kMd5C = "cccccccccccccccccccccccccccccccc";

using Doc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Text that is not JSON gives an empty Doc, for which the deleter is not called.
Doc parse(const char *json) {
    return Doc(cJSON_Parse(json), &cJSON_Delete);
}

// The text is released with plain free, which fits the hooks set in SetUp. A document that cannot
// be printed becomes "<null>", so the comparison fails with a readable message.
std::string print(const cJSON *doc) {
    char *text = cJSON_PrintUnformatted(doc);
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

class Md5EnrichTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_answers = {{"/bin/a", {0, kMd5A}}, {"/bin/b", {0, kMd5B}}, {"/bin/c", {0, kMd5C}}};
        g_asked.clear();
        g_lines.clear();
        // cJSON's allocations go through test_malloc, so that the making of a digest item can be
        // made to fail on demand.
        cJSON_Hooks hooks = {test_malloc, free};
        cJSON_InitHooks(&hooks);
    }
    void TearDown() override {
        // The hooks are global to cJSON, so its defaults are put back. The flag is cleared too, in
        // case a test armed a failure that no allocation used up.
        cJSON_InitHooks(nullptr);
        g_fail_alloc = false;
    }

    // Enriches `json` and compares the result, the files asked for and the lines logged.
    void expect_enriched(const char *json, const char *want, const std::vector<std::string> &asked,
                         const std::vector<Line> &lines) {
        Doc doc = parse(json);
        ASSERT_NE(doc, nullptr) << json;
        fill_process_md5(doc.get());
        // Both sides are printed without formatting, so blanks and line breaks in the test's JSON
        // do not count, but the order of members does: a replaced digest must stay in its place.
        EXPECT_EQ(print(doc.get()), print(parse(want).get()));
        // Order and repeats count as well. The lists are not emptied here, so a test that enriches
        // twice clears them in between.
        EXPECT_EQ(g_asked, asked);
        EXPECT_EQ(g_lines, lines);
    }
};

TEST_F(Md5EnrichTest, DocumentWithoutListOrDigestMemberIsLeftAlone) {
    const char *doc = R"({"host_name":"web01","os":"Windows"})";
    // Without a list the document itself is taken as one entry; having no digest member, it is
    // passed over without a log line.
    expect_enriched(doc, doc, {}, {});
}

TEST_F(Md5EnrichTest, EntriesWithoutDigestMemberEndTheWalkAtTheFirst) {
    const char *doc = R"({"list":[{"user":"root","process_path":"/bin/a"},{"user":"bob"}]})";
    // Two entries but one line: the walk ends at the first and does not look at the second.
    expect_enriched(doc, doc, {}, {kNeedNot});
}

TEST_F(Md5EnrichTest, EmptyListIsLeftAloneSilently) {
    const char *doc = R"({"list":[]})";
    expect_enriched(doc, doc, {}, {});
}

TEST_F(Md5EnrichTest, WalkStopsAtTheFirstEntryWithoutDigestMember) {
    // The third entry has no digest member and ends the walk. The fourth keeps "old" although its
    // file has an answer ready, and /bin/c is not asked for.
    expect_enriched(
        R"({"list":[{"process_path":"/bin/a","process_md5":""},{"process_path":"/bin/b","process_md5":"old"},
                    {"process_path":"/bin/c"},{"process_path":"/bin/c","process_md5":"old"}]})",
        R"({"list":[{"process_path":"/bin/a","process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                    {"process_path":"/bin/b","process_md5":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
                    {"process_path":"/bin/c"},{"process_path":"/bin/c","process_md5":"old"}]})",
        {"/bin/a", "/bin/b"}, {kNeedNot});
}

TEST_F(Md5EnrichTest, PathThatIsNotTextEndsTheWalk) {
    const struct {
        const char *label;
        const char *entry;
    } cases[] = {
        {"number", R"({"process_path":7,"process_md5":"old"})"},
        {"null", R"({"process_path":null,"process_md5":"old"})"},
        {"missing", R"({"process_md5":"old"})"},
    };
    // The bad entry stands between two good ones: the first must be filled, the last must keep
    // "old" and its file must not be asked for.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Emptied for each case, since expect_enriched compares the whole lists.
        g_asked.clear();
        g_lines.clear();
        const std::string in = std::string(R"({"list":[{"process_path":"/bin/a","process_md5":""},)") +
                               c.entry + R"(,{"process_path":"/bin/b","process_md5":"old"}]})";
        const std::string want = std::string(R"({"list":[{"process_path":"/bin/a","process_md5":")") + kMd5A +
                                 "\"}," + c.entry + R"(,{"process_path":"/bin/b","process_md5":"old"}]})";
        expect_enriched(in.c_str(), want.c_str(), {"/bin/a"}, {kPathError, kNeedNot});
    }
}

// A file without a digest keeps its old value and the walk goes on.
TEST_F(Md5EnrichTest, FileWithoutDigestKeepsItsOldValue) {
    g_answers["/bin/b"] = {-2, ""};
    expect_enriched(
        R"({"list":[{"process_path":"/bin/a","process_md5":"old"},{"process_path":"/bin/b","process_md5":"old"},
                    {"process_path":"/bin/c","process_md5":"old"}]})",
        R"({"list":[{"process_path":"/bin/a","process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                    {"process_path":"/bin/b","process_md5":"old"},
                    {"process_path":"/bin/c","process_md5":"cccccccccccccccccccccccccccccccc"}]})",
        {"/bin/a", "/bin/b", "/bin/c"}, {failed_line("/bin/b", -2)});
}

TEST_F(Md5EnrichTest, UnreachablePluginLeavesEveryOldValue) {
    for (auto &kv : g_answers) kv.second = {-100, ""};
    const char *doc =
        R"({"list":[{"process_path":"/bin/a","process_md5":"1"},{"process_path":"/bin/b","process_md5":"2"},
                                  {"process_path":"/bin/a","process_md5":"3"}]})";
    // Even -100, which stands for the whole plug-in, does not end the walk: each entry is asked
    // for and logged, /bin/a twice.
    expect_enriched(doc, doc, {"/bin/a", "/bin/b", "/bin/a"},
                    {failed_line("/bin/a", -100), failed_line("/bin/b", -100), failed_line("/bin/a", -100)});
}

// The same executable listed twice is asked for twice: the enrichment keeps no cache of its own.
TEST_F(Md5EnrichTest, EveryListedProcessIsAskedFor) {
    expect_enriched(
        R"({"list":[{"process_path":"/bin/a","process_md5":""},{"process_path":"/bin/a","process_md5":""}]})",
        R"({"list":[{"process_path":"/bin/a","process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                                {"process_path":"/bin/a","process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
        {"/bin/a", "/bin/a"}, {});
}

// Whatever "process_md5" held (a number, null, an object) is replaced whole by the digest text.
TEST_F(Md5EnrichTest, OldDigestMemberOfAnyTypeIsReplaced) {
    // The digest member comes first in these entries and must still be first afterwards, so it is
    // replaced where it stands and not removed and added at the end.
    expect_enriched(
        R"({"list":[{"process_md5":5,"process_path":"/bin/a"},{"process_md5":null,"process_path":"/bin/b"},
                                {"process_md5":{"x":1},"process_path":"/bin/c"}]})",
        R"({"list":[{"process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","process_path":"/bin/a"},
                                {"process_md5":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","process_path":"/bin/b"},
                                {"process_md5":"cccccccccccccccccccccccccccccccc","process_path":"/bin/c"}]})",
        {"/bin/a", "/bin/b", "/bin/c"}, {});
}

TEST_F(Md5EnrichTest, ItemThatCannotBeMadeEndsTheWalk) {
    // The digest for /bin/b arrives, but the item to hold it cannot be allocated. The old value
    // must survive this, so it may be given up only once the new item exists. Unlike a file
    // without a digest, this ends the walk before /bin/c.
    g_answers["/bin/b"].fail_next_alloc = true;
    expect_enriched(
        R"({"list":[{"process_path":"/bin/a","process_md5":""},{"process_path":"/bin/b","process_md5":"old"},
                    {"process_path":"/bin/c","process_md5":"old"}]})",
        R"({"list":[{"process_path":"/bin/a","process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                    {"process_path":"/bin/b","process_md5":"old"},{"process_path":"/bin/c","process_md5":"old"}]})",
        {"/bin/a", "/bin/b"}, {kCreateFailed, kNeedNot});
}

// A digest text that the plug-in failed to terminate is cut at 32 digits.
TEST_F(Md5EnrichTest, UnterminatedDigestIsCutAtItsSize) {
    // 33 characters fill the whole buffer and leave no room for a terminating zero; 32 of them
    // must come out.
    g_answers["/bin/a"] = {0, std::string(33, 'f')};
    expect_enriched(R"({"process_path":"/bin/a","process_md5":""})",
                    R"({"process_path":"/bin/a","process_md5":"ffffffffffffffffffffffffffffffff"})",
                    {"/bin/a"}, {});
}

// One call of fill_obj_md5. Result 0 means filled, 1 that the file gave no digest, and -1 that the
// entry could not be handled. In a list, 1 lets the walk go on and -1 ends it.
struct ObjCase {
    const char *label;
    const char *entry;
    Answer answer;
    int result;
    const char *want;
    std::vector<Line> lines;
};

TEST_F(Md5EnrichTest, SingleEntryResults) {
    // Only status 0 counts as a digest: 3 gives the same result as -4. Where the member or the
    // path is missing a good answer is ready all the same, so the result must come from the entry.
    const ObjCase cases[] = {
        {"filled",
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {0, kMd5A},
         0,
         R"({"process_path":"/bin/x","process_md5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
         {}},
        {"no digest member",
         R"({"process_path":"/bin/x"})",
         {0, kMd5A},
         -1,
         R"({"process_path":"/bin/x"})",
         {}},
        {"no path", R"({"process_md5":"old"})", {0, kMd5A}, -1, R"({"process_md5":"old"})", {kPathError}},
        {"path not text",
         R"({"process_path":["/bin/x"],"process_md5":"old"})",
         {0, kMd5A},
         -1,
         R"({"process_path":["/bin/x"],"process_md5":"old"})",
         {kPathError}},
        {"no digest for the file",
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {-4, ""},
         1,
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {failed_line("/bin/x", -4)}},
        {"positive status",
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {3, ""},
         1,
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {failed_line("/bin/x", 3)}},
        {"item not made",
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {0, kMd5A, true},
         -1,
         R"({"process_path":"/bin/x","process_md5":"old"})",
         {kCreateFailed}},
    };
    for (const ObjCase &c : cases) {
        SCOPED_TRACE(c.label);
        g_answers["/bin/x"] = c.answer;
        g_lines.clear();
        // Parsing allocates too, but the failure is armed only inside get_file_md5, so it cannot
        // hit this step.
        Doc doc = parse(c.entry);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(fill_obj_md5(doc.get()), c.result);
        EXPECT_EQ(print(doc.get()), print(parse(c.want).get()));
        EXPECT_EQ(g_lines, c.lines);
    }
}

// A document without "list" is one entry: fill_process_md5 fills it the same way.
TEST_F(Md5EnrichTest, DocumentWithoutListIsOneEntry) {
    // The other member, pid, must come through unchanged.
    expect_enriched(R"({"process_path":"/bin/b","process_md5":"","pid":4})",
                    R"({"process_path":"/bin/b","process_md5":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","pid":4})",
                    {"/bin/b"}, {});
    g_lines.clear();
    g_asked.clear();
    // With no list there is no walk to end, so the path error stands alone, without kNeedNot after
    // it.
    expect_enriched(R"({"process_path":7,"process_md5":""})", R"({"process_path":7,"process_md5":""})", {},
                    {kPathError});
}

TEST_F(Md5EnrichTest, NullDocumentIsHarmless) {
    // Both entry points take a null document: the single one reports -1, and nothing is logged by
    // either.
    fill_process_md5(nullptr);
    EXPECT_EQ(fill_obj_md5(nullptr), -1);
    EXPECT_TRUE(g_lines.empty());
}

}  // namespace

// ---- doubles of what the enrichment calls ---------------------------------------------------------------

extern "C" int32_t get_file_md5(const char *path, char *md5_out) {
    // Noted before the lookup, so that paths without an answer are listed too.
    g_asked.push_back(path);
    auto it = g_answers.find(path);
    // An unknown path answers like a file that is not there. It returns before the allocation flag
    // is touched.
    if (it == g_answers.end()) return -2;
    if (it->second.status == 0) {
        // Zeroing first ends any shorter digest with a zero byte. The copy stops at the buffer's
        // size, so one of 33 bytes arrives without an end.
        memset(md5_out, 0, HS_MD5_TEXT_SIZE);
        memcpy(md5_out, it->second.digest.data(),
               it->second.digest.size() < HS_MD5_TEXT_SIZE ? it->second.digest.size() : HS_MD5_TEXT_SIZE);
    }
    // Set last, so that the next allocation through cJSON is the one for the digest item. An
    // answer without the mark clears the flag.
    g_fail_alloc = it->second.fail_next_alloc;
    return it->second.status;
}

extern "C" void error_output(int severity, const char *file, int line, const char *fmt, ...) {
    (void)line;
    // Longer lines are cut to fit; vsnprintf still terminates them.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Keeps what follows the last separator of either kind, so the expected name holds however the
    // compiler was given the path: "src/md5_enrich.cpp" becomes "md5_enrich.cpp".
    const char *base = file;
    for (const char *p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    g_lines.push_back(Line{severity, base, text});
}
