// Keyed tables: keys as bytes with a length, values released exactly once by the table's release
// function, walks that stop on request, and growth.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wyrbase.h"

namespace {

// Values are addresses in this array; the release function records which ones came back.
int g_values[16];
// Kept in order of release and with duplicates, so a value released twice would show up as two
// entries.
std::vector<void *> g_released;

// The release function receives only the value, with no context argument, so what it records has
// to live in a global.
void record_release(void *v) {
    g_released.push_back(v);
}

// Gives each test a table of its own and an empty release list. Tests that destroy their table
// themselves use plain TEST instead, since TearDown would destroy it a second time.
class XhashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previous test's TearDown may have released values into this list, so it is emptied
        // before the new table exists.
        g_released.clear();
        t_ = xhash_create(record_release, 0);
        ASSERT_NE(t_, nullptr);
    }
    // GoogleTest runs this even when the ASSERT in SetUp failed, so t_ can be null here;
    // BadArguments covers destroying a null table.
    void TearDown() override { xhash_destroy(t_); }

    // The value is an index into g_values, from 0 to 15, and the table stores the address of that
    // element. The key's length comes from size(), so zero bytes inside a key are kept.
    int put(const std::string &key, int value) {
        return xhash_put(t_, key.data(), static_cast<uint32_t>(key.size()), &g_values[value]);
    }
    void *get(const std::string &key) { return xhash_get(t_, key.data(), static_cast<uint32_t>(key.size())); }

    xhash_t *t_ = nullptr;
};

TEST_F(XhashTest, PutGetAndReplaceReleasesTheOldValue) {
    EXPECT_EQ(put("alice", 1), 0);
    EXPECT_EQ(put("bob", 2), 0);
    EXPECT_EQ(get("alice"), &g_values[1]);
    EXPECT_EQ(get("carol"), nullptr);
    EXPECT_EQ(xhash_count(t_), 2u);

    // Replacing hands the old value to the release function and keeps the count at 2, as the key
    // is the same.
    EXPECT_EQ(put("alice", 3), 0);
    EXPECT_EQ(get("alice"), &g_values[3]);
    EXPECT_EQ(g_released, std::vector<void *>{&g_values[1]});
    EXPECT_EQ(xhash_count(t_), 2u);

    // Storing the value a key already holds releases nothing: the table still owns it.
    EXPECT_EQ(put("alice", 3), 0);
    EXPECT_EQ(g_released.size(), 1u);
}

TEST_F(XhashTest, KeysAreBytesWithALengthAndAreCopied) {
    // Neither array ends in a terminator, and the two differ only after their zero byte. Code that
    // treated keys as C strings would take both for "k" and merge three of the entries below.
    const char a[] = {'k', '\0', 'x'};
    const char b[] = {'k', '\0', 'y'};
    EXPECT_EQ(xhash_put(t_, a, 3, &g_values[1]), 0);
    EXPECT_EQ(xhash_put(t_, b, 3, &g_values[2]), 0);
    EXPECT_EQ(xhash_put(t_, a, 1, &g_values[3]), 0);        // "k" alone is a key of its own
    EXPECT_EQ(xhash_put(t_, nullptr, 0, &g_values[4]), 0);  // the empty key too
    EXPECT_EQ(xhash_get(t_, a, 3), &g_values[1]);
    EXPECT_EQ(xhash_get(t_, b, 3), &g_values[2]);
    EXPECT_EQ(xhash_get(t_, "k", 1), &g_values[3]);
    // Finds the entry stored with a null pointer: at length 0 the pointer plays no part in the
    // key.
    EXPECT_EQ(xhash_get(t_, "", 0), &g_values[4]);
    EXPECT_EQ(xhash_count(t_), 4u);

    char key[] = "mutable";
    EXPECT_EQ(xhash_put(t_, key, 7, &g_values[5]), 0);
    // Changes the caller's buffer after the put. The entry must stay under "mutable", and
    // "Xutable" must find nothing, which holds only if the table keeps its own copy of the bytes.
    key[0] = 'X';
    EXPECT_EQ(xhash_get(t_, "mutable", 7), &g_values[5]);
    EXPECT_EQ(xhash_get(t_, key, 7), nullptr);
}

TEST_F(XhashTest, DeleteReleasesOnlyWhatItRemoves) {
    put("a", 1);
    put("b", 2);
    EXPECT_EQ(xhash_del(t_, "a", 1), 0);
    // The key is already gone, so this returns -1 and must not release the value again; the list
    // below still has one entry.
    EXPECT_EQ(xhash_del(t_, "a", 1), -1);
    EXPECT_EQ(xhash_del(t_, "zz", 2), -1);
    EXPECT_EQ(g_released, std::vector<void *>{&g_values[1]});
    EXPECT_EQ(get("a"), nullptr);
    EXPECT_EQ(get("b"), &g_values[2]);
    EXPECT_EQ(xhash_count(t_), 1u);
}

TEST_F(XhashTest, ClearReleasesEverythingAndTheTableStaysUsable) {
    // Ten entries keep i inside the 16 elements of g_values.
    for (int i = 0; i < 10; ++i) put("key" + std::to_string(i), i);
    xhash_clear(t_);
    EXPECT_EQ(xhash_count(t_), 0u);
    EXPECT_EQ(g_released.size(), 10u);
    EXPECT_EQ(get("key3"), nullptr);

    // Code written for an older table record zeroes the 32-bit field at byte 16 after a clear; here that
    // is the count clear already reset, so the write changes nothing.
    uint32_t zero = 0;
    // Ties the test to the table's memory layout: the 32-bit count must stay at byte 16. If
    // another field moved there, this write would damage it, and the put and count below could go
    // wrong.
    memcpy(reinterpret_cast<char *>(t_) + 16, &zero, sizeof zero);
    EXPECT_EQ(put("again", 1), 0);
    EXPECT_EQ(get("again"), &g_values[1]);
    EXPECT_EQ(xhash_count(t_), 1u);
}

// Walk callbacks get no context argument either, so both callbacks count here and each walk needs
// a reset to 0 first.
int g_walk_calls;
std::map<std::string, void *> g_walked;

int collect(const void *key, uint32_t len, void *value) {
    ++g_walk_calls;
    // The key comes without a terminator, so the string is built from pointer and length. A
    // repeated key would overwrite its map entry, which is why the calls are counted separately: 5
    // calls and 5 map entries together prove one visit each.
    g_walked[std::string(static_cast<const char *>(key), len)] = value;
    return 0;
}

// Returns 0 on the first call and 7 on the second, provided the counter starts at 0.
int stop_at_second(const void *, uint32_t, void *) {
    return ++g_walk_calls == 2 ? 7 : 0;
}

TEST_F(XhashTest, WalkVisitsEachEntryOnceAndStopsOnNonZero) {
    for (int i = 0; i < 5; ++i) put("k" + std::to_string(i), i);
    g_walk_calls = 0;
    g_walked.clear();
    EXPECT_EQ(xhash_walk(t_, 0, collect), 0);
    EXPECT_EQ(g_walk_calls, 5);
    ASSERT_EQ(g_walked.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g_walked["k" + std::to_string(i)], &g_values[i]);

    g_walk_calls = 0;
    // The walk passes the callback's own 7 back to its caller, and the counter stays at 2 although
    // five entries are stored.
    EXPECT_EQ(xhash_walk(t_, 0, stop_at_second), 7);
    EXPECT_EQ(g_walk_calls, 2);
    EXPECT_EQ(xhash_walk(t_, 0, nullptr), -1);
}

TEST_F(XhashTest, GrowsWithoutLosingEntries) {
    constexpr int kEntries = 20000;
    // Values repeat every 16 keys, so "user-17" holds &g_values[1]. ASSERT ends the test at the
    // first failure instead of reporting thousands.
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(put("user-" + std::to_string(i), i % 16), 0);
    EXPECT_EQ(xhash_count(t_), static_cast<uint32_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(get("user-" + std::to_string(i)), &g_values[i % 16]) << i;
    // Growth may move entries but must not release them, as the table still owns their values.
    EXPECT_TRUE(g_released.empty());
}

TEST(XhashLifetimeTest, DestroyReleasesEveryValueOnce) {
    g_released.clear();
    xhash_t *t = xhash_create(record_release, 0);
    ASSERT_NE(t, nullptr);
    xhash_put(t, "a", 1, &g_values[1]);
    xhash_put(t, "b", 1, &g_values[2]);
    xhash_destroy(t);
    ASSERT_EQ(g_released.size(), 2u);
    // The order of release is left open, so the test asks only for two different values.
    EXPECT_NE(g_released[0], g_released[1]);
}

TEST(XhashLifetimeTest, HeapValuesGoBackThroughFree) {
    xhash_t *t = xhash_create(free, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(xhash_put(t, "root", 4, strdup("uid 0")), 0);
    // The second put frees the first string and the destroy frees the second, so the test itself
    // never calls free.
    EXPECT_EQ(xhash_put(t, "root", 4, strdup("uid 0 again")), 0);
    EXPECT_STREQ(static_cast<char *>(xhash_get(t, "root", 4)), "uid 0 again");
    xhash_destroy(t);  // the leak checker of the sanitizer build sees anything left
}

TEST(XhashLifetimeTest, BadArguments) {
    EXPECT_EQ(xhash_create(nullptr, 1), nullptr);
    xhash_t *t = xhash_create(nullptr, 0);  // no release function: values stay their owner's
    ASSERT_NE(t, nullptr);
    // A null key is refused when its length is not 0, unlike the empty key, which is valid with a
    // null pointer.
    EXPECT_EQ(xhash_put(t, nullptr, 3, &g_values[0]), -1);
    EXPECT_EQ(xhash_get(t, nullptr, 3), nullptr);
    EXPECT_EQ(xhash_del(t, nullptr, 3), -1);
    EXPECT_EQ(xhash_put(t, "a", 1, &g_values[0]), 0);
    // With no release function, replacing simply drops the old pointer, and so does the destroy
    // below.
    EXPECT_EQ(xhash_put(t, "a", 1, &g_values[1]), 0);
    xhash_destroy(t);

    // A null table is an accepted argument for each call below: they report failure, a null value
    // or a count of 0, or do nothing.
    EXPECT_EQ(xhash_put(nullptr, "a", 1, &g_values[0]), -1);
    EXPECT_EQ(xhash_get(nullptr, "a", 1), nullptr);
    EXPECT_EQ(xhash_del(nullptr, "a", 1), -1);
    EXPECT_EQ(xhash_count(nullptr), 0u);
    EXPECT_EQ(xhash_walk(nullptr, 0, collect), -1);
    xhash_clear(nullptr);
    xhash_destroy(nullptr);
}

}  // namespace
