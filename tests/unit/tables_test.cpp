// The user and user group tables: creation, the rehash with its 10-second guard and its locks, and the
// debug print under the read lock.

#include <cstring>
#include <thread>

#include "plugin_test.h"

namespace {

// Exercises the two tables through the shared g_host_state_ctx, with scripted lock results, clock
// and creation failures. SetUp creates the tables and then clears the log, so a test sees just the
// lines of its own calls; tests that need creation to fail or to race start from PluginTest
// instead, because their script must be in place before initialize_hash_table runs. A rehash
// checks its arguments, the clock and the 10-second guard, then takes the write lock, empties the
// table, stamps the node and unlocks. The tests stop it at these points and check what has changed
// by then.
class TablesTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        initialize_hash_table(&g_host_state_ctx);
        dbl::state().logs.clear();
    }
    // Any kind other than HASH_KIND_USER selects the group table, so tests of bad kinds pass the
    // number to update_and_fill_table themselves.
    static hash_node *node(int32_t kind) {
        return kind == HASH_KIND_USER ? &g_host_state_ctx.user_hash_table
                                      : &g_host_state_ctx.usergrp_hash_table;
    }
    // The value is duplicated on the heap because the tables are created with free as their
    // release function; a literal here would be freed when the table is emptied. The key goes in
    // with an explicit length, so it may contain a nul.
    static void put(hash_node *n, const std::string &key, const char *value) {
        ASSERT_EQ(xhash_put(n->xhash, key.data(), static_cast<uint32_t>(key.size()), strdup(value)), 0);
    }
    // The doubles' clock counts milliseconds. Dividing drops the remainder and gives the whole
    // seconds that last_rehash is kept in.
    static int64_t now_s() { return static_cast<int64_t>(dbl::state().now_ms / 1000); }
};

TEST_F(TablesTest, CreationMakesTablesWithFreeAndLocks) {
    EXPECT_NE(g_host_state_ctx.user_hash_table.xhash, nullptr);
    EXPECT_NE(g_host_state_ctx.usergrp_hash_table.xhash, nullptr);
    EXPECT_NE(g_host_state_ctx.user_hash_table.rwlock, nullptr);
    // Each table has a lock of its own, so work on one does not block the other.
    EXPECT_NE(g_host_state_ctx.user_hash_table.rwlock, g_host_state_ctx.usergrp_hash_table.rwlock);
    const auto expected = std::vector<std::pair<xhash_release_fn, int>>{{free, 0}, {free, 0}};
    EXPECT_EQ(dbl::state().xhash_create_args, expected);
}

// Both tables are created before both locks, so table 2 is the group table and lock 1 belongs to
// the users. Each node ends up with one handle and one null, and the function still returns 0:
// users of a node must test both handles.
TEST_F(PluginTest, FailedCreationsAreLoggedAndStillSucceed) {
    dbl::state().failing_xhash_creates = {2};
    dbl::state().failing_rwlock_inits = {1};
    EXPECT_EQ(initialize_hash_table(&g_host_state_ctx), 0);
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{
                                    "=initialize_hash_table",
                                    "create user_hash_table success.",
                                    "create usergrp_hash_table fail, ACTION_BREAK",
                                    "pthread_rwlock_init fail, ACTION_BREAK, ret: 12",
                                    "pthread_rwlock_init success. ret: 0",
                                }));
    EXPECT_EQ(dbl::logs_with("create usergrp_hash_table fail")[0].severity, LOG_ERR);
    EXPECT_NE(g_host_state_ctx.user_hash_table.xhash, nullptr);
    EXPECT_EQ(g_host_state_ctx.user_hash_table.rwlock, nullptr);
    EXPECT_EQ(g_host_state_ctx.usergrp_hash_table.xhash, nullptr);
    EXPECT_NE(g_host_state_ctx.usergrp_hash_table.rwlock, nullptr);
}

TEST_F(TablesTest, RehashLogsItsStepsEmptiesTheTableAndStampsIt) {
    struct Case {
        int32_t kind;
        const char *fill_line;
    };
    // Both kinds are rehashed without moving the clock in between. The second is not refused,
    // because the guard looks at the stamp of the node it is given and not at a common one.
    for (const Case c : {Case{HASH_KIND_USER, "=update_and_fill_usr_table.\n"},
                         Case{HASH_KIND_USERGRP, "=update_and_fill_usrgrp_table.\n"}}) {
        SCOPED_TRACE(c.kind);
        dbl::state().logs.clear();
        put(node(c.kind), "alice", "1001");
        put(node(c.kind), "bob", "1002");
        EXPECT_EQ(update_and_fill_table(c.kind, node(c.kind)), 0);
        EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{
                                        "th_rwlock_wrlock success. ret: 0",
                                        c.fill_line,
                                        "th_rwlock_wrunlock success. ret: 0",
                                        "update_and_fill_table success. ret: 0",
                                    }));
        EXPECT_EQ(dbl::table_size(node(c.kind)->xhash), 0u);
        EXPECT_EQ(node(c.kind)->last_rehash, now_s());
    }
    // Two rehashes make two write locks and two unlocks, so each one takes its lock once and gives
    // it back.
    EXPECT_EQ(dbl::state().wrlocks.load(), 2);
    EXPECT_EQ(dbl::state().wrunlocks.load(), 2);
}

// The guard takes now minus stamp as a signed number and refuses below 10. A clock set back by 100
// s gives -100 and is refused; as an unsigned difference it would wrap to a huge value and pass.
TEST_F(TablesTest, TenSecondGuardIsSignedAndCountsFromTheLastStamp) {
    struct Case {
        const char *name;
        int64_t step_s;  // clock move after the first rehash
        int expected;
    };
    const Case cases[] = {
        {"9 s later", 9, -1},
        {"10 s later", 10, 0},
        {"clock set back", -100, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An hour's jump takes the clock well past the stamp left by the case before, so the first
        // rehash of each case is accepted.
        dbl::advance_ms(3600 * 1000);
        ASSERT_EQ(update_and_fill_table(HASH_KIND_USER, node(HASH_KIND_USER)), 0);
        const int64_t stamp = node(HASH_KIND_USER)->last_rehash;
        dbl::state().logs.clear();
        // The clock is set from the stamp rather than advanced, which drops any part of a second
        // and makes the 9 and 10 second steps exact.
        dbl::state().now_ms = static_cast<uint64_t>((stamp + c.step_s) * 1000);
        EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, node(HASH_KIND_USER)), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{"rehash too often.\n"});
            // A refused call leaves the stamp alone, so repeated early calls do not push the next
            // permitted rehash further away.
            EXPECT_EQ(node(HASH_KIND_USER)->last_rehash, stamp);
        }
    }
    // After the clock went back, rehashes stay refused until it is 10 s past the stored stamp again.
    const int64_t stamp = node(HASH_KIND_USER)->last_rehash;
    // The last case left the stamp 100 s ahead of the clock. Stamp + 9 is still refused and stamp
    // + 10 is accepted, so a step back delays rehashing by its own length plus the usual 10 s.
    dbl::state().now_ms = static_cast<uint64_t>((stamp + 9) * 1000);
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, node(HASH_KIND_USER)), -1);
    dbl::state().now_ms = static_cast<uint64_t>((stamp + 10) * 1000);
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, node(HASH_KIND_USER)), 0);
}

// Each refusal comes before the write lock: the entry stays, the stamp stays 0 and no lock is
// counted.
TEST_F(TablesTest, RefusalsChangeNothing) {
    put(node(HASH_KIND_USER), "alice", "1001");
    // Bad kind: silent.
    EXPECT_EQ(update_and_fill_table(2, node(HASH_KIND_USER)), -1);
    EXPECT_EQ(update_and_fill_table(-1, node(HASH_KIND_USER)), -1);
    EXPECT_TRUE(dbl::log_texts().empty());
    // No node or no table: the line names the kind's table.
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, nullptr), -1);
    // A zeroed node has a null table and gets the same message as a null node would for its kind.
    hash_node missing{};
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USERGRP, &missing), -1);
    // Clock unreadable.
    dbl::state().time_seconds_fails = true;
    // The node is valid here, so the call gets as far as reading the time. Without a time the
    // guard cannot be worked out, and the rehash is refused.
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, node(HASH_KIND_USER)), -1);
    EXPECT_EQ(dbl::log_texts(),
              (std::vector<std::string>{"user_hash node is null.\n", "usergrp_hash node is null.\n",
                                        "get time_interval failed.\n"}));
    for (const dbl::LogLine &l : dbl::state().logs) EXPECT_EQ(l.severity, LOG_ERR);
    EXPECT_EQ(dbl::table_size(node(HASH_KIND_USER)->xhash), 1u);
    EXPECT_EQ(node(HASH_KIND_USER)->last_rehash, 0);
    EXPECT_EQ(dbl::state().wrlocks.load(), 0);
}

// The two failures leave opposite states behind, although both return the lock function's own
// nonzero result.
TEST_F(TablesTest, LockFailures) {
    hash_node *users = node(HASH_KIND_USER);
    put(users, "alice", "1001");

    // Write lock refused: its result comes back, nothing is emptied or stamped.
    dbl::state().wrlock_result = 35;
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, users), 35);
    EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{"th_rwlock_wrlock fail, ACTION_RETURN, ret: 35"});
    EXPECT_EQ(dbl::table_size(users->xhash), 1u);
    EXPECT_EQ(users->last_rehash, 0);

    // Write unlock refused: the table was emptied and stamped all the same.
    dbl::state().wrlock_result = 0;
    dbl::state().wrunlock_result = 1;
    dbl::state().logs.clear();
    // A nonzero result does not prove that the table is untouched: here the entries are gone and
    // the stamp is new, so a retry within 10 s would be refused by the guard.
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, users), 1);
    EXPECT_EQ(dbl::log_texts(),
              (std::vector<std::string>{"th_rwlock_wrlock success. ret: 0", "=update_and_fill_usr_table.\n",
                                        "th_rwlock_wrunlock fail, ACTION_RETURN, ret: 1"}));
    EXPECT_EQ(dbl::table_size(users->xhash), 0u);
    EXPECT_EQ(users->last_rehash, now_s());
}

// The table exists but its lock is null. The lock step reports -1 and the rehash ends there, since
// emptying without the lock could free values that another thread is reading.
TEST_F(PluginTest, TableWhoseLockWasNeverMadeIsNeverEmptied) {
    dbl::state().failing_rwlock_inits = {1};
    initialize_hash_table(&g_host_state_ctx);
    hash_node *users = &g_host_state_ctx.user_hash_table;
    ASSERT_EQ(xhash_put(users->xhash, "k", 1, strdup("v")), 0);
    dbl::state().logs.clear();
    EXPECT_EQ(update_and_fill_table(HASH_KIND_USER, users), -1);
    EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{"th_rwlock_wrlock fail, ACTION_RETURN, ret: -1"});
    EXPECT_EQ(dbl::table_size(users->xhash), 1u);
    EXPECT_EQ(dbl::state().xhash_clears.load(), 0);
}

// The cut applies to the printed text, not to the stored key: 20 characters print as 15, while 15
// and 3 print whole.
TEST_F(TablesTest, PrintShowsAtMostFifteenKeyCharacters) {
    hash_node *users = node(HASH_KIND_USER);
    put(users, std::string(20, 'a'), "twenty");
    put(users, std::string(15, 'b'), "fifteen");
    put(users, "ccc", "three");
    // The length 3 is needed to build this key, because a string made from the literal alone would
    // end at the nul. The printed name ends there too, so "d" is all that shows.
    put(users, std::string("d\0e", 3), "inner nul");
    print_hash_table(users->xhash, users->rwlock);
    // The doubles' table walks in key order.
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{
                                    std::string(15, 'a') + " -> twenty\n",
                                    std::string(15, 'b') + " -> fifteen\n",
                                    "ccc -> three\n",
                                    "d -> inner nul\n",
                                }));
    EXPECT_EQ(dbl::state().rdlocks.load(), 1);
    EXPECT_EQ(dbl::state().rdunlocks.load(), 1);
}

// If the read lock is refused, the table is not walked and no unlock is tried, as unlocking a lock
// that is not held is undefined.
TEST_F(TablesTest, PrintLockFailures) {
    hash_node *users = node(HASH_KIND_USER);
    put(users, "alice", "1001");
    dbl::state().rdlock_result = 4;
    print_hash_table(users->xhash, users->rwlock);
    EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{"try rwlock failed.\n"});
    EXPECT_EQ(dbl::state().rdunlocks.load(), 0);
    EXPECT_EQ(dbl::state().xhash_walks.load(), 0);

    dbl::state().rdlock_result = 0;
    // The unlock comes after the walk, so its failure adds a line but the entries have already
    // been printed.
    dbl::state().rdunlock_result = 4;
    dbl::state().logs.clear();
    print_hash_table(users->xhash, users->rwlock);
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{"alice -> 1001\n", "unlock rwlock failed.\n"}));
}

// The handles are checked before anything is locked, which lets a caller pass a half-made node
// such as a failed creation leaves.
TEST_F(TablesTest, PrintWithoutEitherHandlePrintsNothing) {
    hash_node *users = node(HASH_KIND_USER);
    put(users, "alice", "1001");
    print_hash_table(nullptr, users->rwlock);
    print_hash_table(users->xhash, nullptr);
    EXPECT_TRUE(dbl::log_texts().empty());
    EXPECT_EQ(dbl::state().rdlocks.load(), 0);
}

// A print on another thread while start-up creates the tables sees either null handles (and prints
// nothing) or finished ones; ThreadSanitizer checks the publication.
TEST_F(PluginTest, PrintRacingCreationSeesNullOrFinishedHandles) {
    std::atomic<bool> stop{false};
    std::atomic<int> prints{0};
    std::thread printer([&] {
        while (!stop.load()) {
            const hash_node *n = &g_host_state_ctx.user_hash_table;
            // The two handles are read one after the other, so this thread may see the table while
            // the lock is still null; the print then does nothing.
            print_hash_table(hash_node_table(n), hash_node_lock(n));
            prints++;
        }
    });
    while (prints.load() == 0) std::this_thread::yield();
    initialize_hash_table(&g_host_state_ctx);
    // The count is taken after creation has returned. The next print to finish may have read its
    // handles earlier, but the second one must have started later, so waiting for two more
    // guarantees a print with both handles set.
    const int seen = prints.load();
    while (prints.load() < seen + 2) std::this_thread::yield();
    // The thread is stopped and joined before the first check, because destroying a std::thread
    // that is still joinable ends the program.
    stop.store(true);
    printer.join();
    // The table is empty, so no print logs an entry line.
    EXPECT_EQ(dbl::logs_with(" -> ").size(), 0u);
    EXPECT_GE(dbl::state().rdlocks.load(), 1);
    // After the join no print is under way, so equal counts mean that each read lock taken was
    // given back.
    EXPECT_EQ(dbl::state().rdlocks.load(), dbl::state().rdunlocks.load());
}

}  // namespace
