// The JSON library of the agent's build: cJSON inside the base library, every node carrying its allocation
// context behind cJSON's own fields, and the two creators.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "wyrbase.h"

namespace {

TEST(JsonTest, CreatorsMakeOrdinaryItemsInTheHoldersContext) {
    cJSON *obj = cJSON_CreateObject();
    ASSERT_NE(obj, nullptr);
    void *ctx = wyr_json_alloc_ctx(obj);
    EXPECT_NE(ctx, nullptr);

    cJSON *s = cJSON_CreateString2("2026-12-22T14:41:08.123Z", ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(wyr_json_is_string(s));
    EXPECT_STREQ(s->valuestring, "2026-12-22T14:41:08.123Z");
    EXPECT_EQ(wyr_json_alloc_ctx(s), ctx);
    cJSON_AddItemToObject(obj, "time", s);

    cJSON *n = cJSON_CreateNumber2(1766414468123.0, ctx);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(cJSON_IsNumber(n));
    EXPECT_EQ(wyr_json_alloc_ctx(n), ctx);
    EXPECT_DOUBLE_EQ(n->valuedouble, 1766414468123.0);
    cJSON_AddItemToObject(obj, "time_ms", n);

    char *text = cJSON_PrintUnformatted(obj);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"time\":\"2026-12-22T14:41:08.123Z\",\"time_ms\":1766414468123}");
    free(text);  // printed texts are released with free
    cJSON_Delete(obj);

    EXPECT_EQ(cJSON_CreateString2(nullptr, ctx), nullptr);
    EXPECT_EQ(wyr_json_alloc_ctx(nullptr), nullptr);
}

// Every way of making a node (parsing, duplicating, the plain creators) leaves room for the context and
// fills it, so a reader never reads past a node (ASan would see it) or finds garbage.
TEST(JsonTest, EveryNodeCarriesTheContext) {
    cJSON *probe = cJSON_CreateObject();
    ASSERT_NE(probe, nullptr);
    void *const ctx = wyr_json_alloc_ctx(probe);
    cJSON_Delete(probe);

    cJSON *doc = cJSON_Parse("{\"list\":[{\"process_path\":\"/bin/sh\",\"n\":1},true,null,\"x\"],\"o\":{}}");
    ASSERT_NE(doc, nullptr);
    cJSON *dup = cJSON_Duplicate(doc, 1);
    ASSERT_NE(dup, nullptr);
    cJSON *made[] = {cJSON_CreateArray(), cJSON_CreateTrue(), cJSON_CreateString("s"), cJSON_CreateRaw("1")};
    for (cJSON *tree : {doc, dup}) {
        int count = 0;
        // Depth-first over every node of the tree.
        std::vector<cJSON *> todo{tree};
        while (!todo.empty()) {
            cJSON *node = todo.back();
            todo.pop_back();
            count++;
            EXPECT_EQ(wyr_json_alloc_ctx(node), ctx);
            for (cJSON *c = node->child; c != nullptr; c = c->next) todo.push_back(c);
        }
        EXPECT_EQ(count, 9);
    }
    for (cJSON *m : made) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(wyr_json_alloc_ctx(m), ctx);
        cJSON_Delete(m);
    }
    cJSON_Delete(dup);
    cJSON_Delete(doc);
}

}  // namespace
