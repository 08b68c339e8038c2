// The stored line check on its own: complete JSON objects in valid UTF-8 only, each refusal naming its
// byte, and the whole line found after the start of one that a crash cut off.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_line.h"

namespace {

TEST(LineCheck, CompleteJsonObjectsInValidUtf8Only) {
    const struct {
        const char *line;
        bool ok;
    } cases[] = {
        {"{}", true},
        {" {\"a\":[1,-2.5e3,0,true,false,null,{\"b\":\"\\u00e9\\\"x\\\\\"}],\"c\":{}} \r", true},
        {"{\"\xc3\xa9\":\"\xe6\x97\xa5\xf0\x9f\x98\x80\"}", true},
        {"", false},
        {"not json", false},
        {"[1,2]", false},
        {"{\"a\":1", false},
        {"{\"a\":\"cut", false},
        {"{\"a\":1}{\"b\":2}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{'a':1}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":1}}", false},
        {"{\"a\":[1,]}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\\u12g4\"}", false},
        {"{\"a\":\"\xc3\x28\"}", false},
        {"{\"a\":\"\xed\xa0\x80\"}", false},      // a surrogate
        {"{\"a\":\"\xc0\xaf\"}", false},          // overlong
        {"{\"a\":\"\xf4\x90\x80\x80\"}", false},  // above U+10FFFF
        {"{\"a\":\"\xe6\x97\"}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string why;
        EXPECT_EQ(nox::json_object_line(c.line, strlen(c.line), &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(" at byte "), std::string::npos);
        }
    }
}

TEST(LineCheck, AWholeObjectAfterALineCutOffIsFound) {
    const struct {
        std::string line;
        size_t at;
    } cases[] = {
        {"{\"seq_id\":\"3{\"seq_id\":\"4\"}", 12},
        {"{\"a\":\"cut{\"b\":[1,{\"c\":2}]}", 9},
        {"{\"a\":1,{\"b\":2", 0},  // the object after the cut is cut too
        {"no object {here", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(nox::whole_object_after_torn_start(c.line.data(), c.line.size()), c.at);
    }
}

}  // namespace
