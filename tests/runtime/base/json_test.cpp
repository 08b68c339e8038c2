// The two cJSON creators of the agent's build: ordinary items, one shared allocation context.

#include <gtest/gtest.h>

#include "wyrbase.h"

namespace {

TEST(JsonTest, CreatorsMakeOrdinaryItemsInTheSharedContext) {
    cJSON *obj = cJSON_CreateObject();
    ASSERT_NE(obj, nullptr);
    void *ctx = cJSON_GetAllocCtx(obj);
    EXPECT_NE(ctx, nullptr);

    cJSON *s = cJSON_CreateString2("2026-12-22T14:41:08.123Z", ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(cJSON_IsString(s));
    EXPECT_STREQ(s->valuestring, "2026-12-22T14:41:08.123Z");
    EXPECT_EQ(cJSON_GetAllocCtx(s), ctx);
    cJSON_AddItemToObject(obj, "time", s);

    cJSON *n = cJSON_CreateNumber2(1766414468123.0, ctx);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(cJSON_IsNumber(n));
    EXPECT_DOUBLE_EQ(n->valuedouble, 1766414468123.0);
    cJSON_AddItemToObject(obj, "time_ms", n);

    char *text = cJSON_PrintUnformatted(obj);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"time\":\"2026-12-22T14:41:08.123Z\",\"time_ms\":1766414468123}");
    cJSON_free(text);
    cJSON_Delete(obj);

    EXPECT_EQ(cJSON_CreateString2(nullptr, ctx), nullptr);
    EXPECT_EQ(cJSON_GetAllocCtx(nullptr), ctx);
}

}  // namespace
