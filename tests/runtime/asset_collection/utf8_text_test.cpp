/* The library's UTF-8 sanitiser on its own: which byte sequences are UTF-8 (the same ones the upload
 * plug-in's line check takes), what each ill-formed one becomes, and the walk that repairs a document's
 * member names and texts. */
#include <gtest/gtest.h>

#include <string>

#include <cjson/cJSON.h>
#include "json_line.h"
#include "utf8_text.h"

namespace {

using asset_collection::is_utf8;
using asset_collection::make_document_utf8;
using asset_collection::to_utf8;

// Checks the repair on two levels: single strings go through is_utf8 and to_utf8, and a cJSON tree
// goes through make_document_utf8. The string table pairs each input with its exact repaired form,
// and the output is fed back to is_utf8. The tree is built with damage at several depths, repaired
// twice to show that the second pass changes nothing, then printed and compared as a whole.
const std::string kFffd = "\xEF\xBF\xBD";

// Whether the upload plug-in's line check takes an envelope line carrying `text`.
bool upload_takes(const std::string &text) {
    const std::string line = "{\"message\":\"" + text + "\"}";
    std::string why;
    return nox::json_object_line(line.data(), line.size(), &why);
}

TEST(Utf8Text, EachKindOfIllFormedSequence) {
    const struct {
        const char *label;
        std::string in;
        std::string out;  // what to_utf8 makes of "a" + in + "z"
        size_t bad_at;    // first bad byte in "a" + in + "z"; 0: none
    } cases[] = {
        {"ascii", "plain", "plain", 0},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 0},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 0},
        {"0xff 0xfe", "\xFF\xFE", kFffd + kFffd, 1},
        {"lone continuation", "\x80", kFffd, 1},
        {"overlong slash, two bytes", "\xC0\xAF", kFffd + kFffd, 1},
        {"overlong NUL", "\xC1\x80", kFffd + kFffd, 1},
        {"overlong, three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd, 1},
        {"overlong, four bytes", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd, 1},
        {"high surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, 1},
        {"low surrogate", "\xED\xBF\xBF", kFffd + kFffd + kFffd, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd, 1},
        {"lead byte 0xf5", "\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd, 1},
        {"two of three bytes", "\xE2\x82", kFffd, 1},
        {"three of four bytes", "\xF0\x9F\x98", kFffd, 1},
        {"cut short before ascii", "\xE2\x82x", kFffd + "x", 1},
        {"good after bad", "\xFF\xC3\xA9", kFffd + "\xC3\xA9", 1},
        {"bad after good", "\xC3\xA9\xFF", "\xC3\xA9" + kFffd, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string in = "a" + c.in + "z";
        size_t at = 12345;
        EXPECT_EQ(is_utf8(in, &at), c.bad_at == 0);
        if (c.bad_at != 0) {
            EXPECT_EQ(at, c.bad_at);
        }
        const std::string out = to_utf8(in);
        EXPECT_EQ(out, "a" + c.out + "z");
        EXPECT_TRUE(is_utf8(out));
        // One set of rules: the upload plug-in refuses what is not UTF-8 here, and takes the repair.
        EXPECT_EQ(upload_takes(in), c.bad_at == 0);
        EXPECT_TRUE(upload_takes(out));
    }
    // Cut short by the end of the text itself.
    EXPECT_EQ(to_utf8("x\xF0\x9F"), "x" + kFffd);
    EXPECT_EQ(to_utf8("\xC3"), kFffd);
}

TEST(Utf8Text, DocumentNamesAndTextsAtAnyDepthAreRepaired) {
    cJSON *doc = cJSON_CreateObject();
    ASSERT_NE(doc, nullptr);
    cJSON_AddStringToObject(doc, "name", "proc\xFF\xFE");
    cJSON_AddNumberToObject(doc, "pid", 7);
    cJSON *list = cJSON_AddArrayToObject(doc, "list");
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "cmd\xC0\xAF", "run \xED\xA0\x80 now");
    cJSON_AddStringToObject(entry, "user", "alice");
    cJSON_AddItemToArray(list, entry);
    cJSON_AddItemToArray(list, cJSON_CreateString("/srv/\xE2\x82"));
    // This call stores the name pointer without copying it and marks it constant, so the walk here
    // also meets a name that the tree does not own.
    cJSON_AddItemToObjectCS(doc, "const_name", cJSON_CreateString("ok"));

    // The count is of strings, not bytes: the text of "name", the damaged member name, its text
    // and the "/srv/" element make four, though "name" alone holds two bad bytes.
    EXPECT_EQ(make_document_utf8(doc), 4u);
    EXPECT_EQ(make_document_utf8(doc), 0u) << "nothing left to repair";
    char *printed = cJSON_PrintUnformatted(doc);
    ASSERT_NE(printed, nullptr);
    const std::string text = printed;
    cJSON_free(printed);
    cJSON_Delete(doc);
    EXPECT_TRUE(is_utf8(text)) << text;
    EXPECT_EQ(text, "{\"name\":\"proc" + kFffd + kFffd + "\",\"pid\":7,\"list\":[{\"cmd" + kFffd + kFffd +
                        "\":\"run " + kFffd + kFffd + kFffd + " now\",\"user\":\"alice\"},\"/srv/" + kFffd +
                        "\"],\"const_name\":\"ok\"}");
}

}  // namespace
