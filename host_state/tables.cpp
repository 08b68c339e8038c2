// The user and user group tables: their creation at start-up, the rehash under the write lock (the fill
// itself is the platform's, host_state_impl_windows.cpp) and the debug print of one table under its read
// lock.

#include <cstdlib>
#include <cstring>

#include "tables.h"

#include "os.h"

namespace {

constexpr size_t kKeyPrintSize = 16;
constexpr int64_t kRehashMinSeconds = 10;

// The handle is made in a local and published whole: a print on an IPC thread may read the field at any
// moment and must never see a half-written one.
void create_table(hash_node *node, const char *label) {
    xhash_t *table = xhash_create(free, 0);
    __atomic_store_n(&node->xhash, table, __ATOMIC_RELEASE);
    if (table != nullptr) {
        WYR_LOG(LOG_DEBUG, "%s success.", label);
    } else {
        WYR_LOG(LOG_ERR, "%s fail, ACTION_BREAK", label);
    }
}

void create_lock(hash_node *node) {
    th_rwlock_t lock = nullptr;
    const int r = th_rwlock_init(&lock);
    if (r == 0) __atomic_store_n(&node->rwlock, lock, __ATOMIC_RELEASE);
    HS_STEP("pthread_rwlock_init", r, ACTION_BREAK);
}

}  // namespace

int initialize_hash_table(host_state_ctx *ctx) {
    WYR_LOG(LOG_INFO, "=initialize_hash_table");
    create_table(&ctx->user_hash_table, "create user_hash_table");
    create_table(&ctx->usergrp_hash_table, "create usergrp_hash_table");
    create_lock(&ctx->user_hash_table);
    create_lock(&ctx->usergrp_hash_table);
    return 0;
}

int update_and_fill_table(int32_t kind, hash_node *node) {
    if (kind != HASH_KIND_USER && kind != HASH_KIND_USERGRP) return -1;
    xhash_t *table = node != nullptr ? hash_node_table(node) : nullptr;
    if (table == nullptr) {
        WYR_LOG(LOG_ERR,
                kind == HASH_KIND_USER ? "user_hash node is null.\n" : "usergrp_hash node is null.\n");
        return -1;
    }
    const int64_t now = os_time_seconds();
    if (now == -1) {
        WYR_LOG(LOG_ERR, "get time_interval failed.\n");
        return -1;
    }
    // Only the worker rehashes, so last_rehash is never written while it is read here. The difference is
    // taken without overflow: a clock far behind the stamp is simply too soon.
    const int64_t last = node->last_rehash;
    if (now < last || (last >= 0 && now - last < kRehashMinSeconds) ||
        (last < 0 && now < last + kRehashMinSeconds)) {
        WYR_LOG(LOG_ERR, "rehash too often.\n");
        return -1;
    }
    // A lock that was never made answers non-zero here, so the table is never emptied unguarded.
    const th_rwlock_t lock = hash_node_lock(node);
    int r = th_rwlock_wrlock(lock);
    HS_STEP("th_rwlock_wrlock", r, ACTION_RETURN);
    if (r != 0) return r;
    if (kind == HASH_KIND_USER) {
        update_and_fill_usr_table(table);
    } else {
        update_and_fill_usrgrp_table(table);
    }
    node->last_rehash = now;
    r = th_rwlock_wrunlock(lock);
    HS_STEP("th_rwlock_wrunlock", r, ACTION_RETURN);
    if (r != 0) return r;
    HS_STEP("update_and_fill_table", 0, ACTION_RETURN);
    return 0;
}

int print_hash_entry(const void *key, uint32_t key_len, void *value) {
    char shown[kKeyPrintSize];
    const size_t n = key != nullptr ? (key_len < sizeof shown - 1 ? key_len : sizeof shown - 1) : 0;
    if (n > 0) memcpy(shown, key, n);
    shown[n] = '\0';
    WYR_LOG(LOG_INFO, "%s -> %s\n", shown, value != nullptr ? static_cast<const char *>(value) : "");
    return 0;
}

void print_hash_table(xhash_t *xhash, th_rwlock_t rwlock) {
    // Before start-up has made them, or after their creation failed, there is nothing to print.
    if (xhash == nullptr || rwlock == nullptr) return;
    if (th_rwlock_rdlock(rwlock) != 0) {
        WYR_LOG(LOG_INFO, "try rwlock failed.\n");
        return;
    }
    xhash_walk(xhash, 0, print_hash_entry);
    if (th_rwlock_rdunlock(rwlock) != 0) WYR_LOG(LOG_INFO, "unlock rwlock failed.\n");
}
