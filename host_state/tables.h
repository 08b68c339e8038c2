// The user and user group tables: their creation at start-up, the rehash that refills one under its write
// lock, the platform's fill (host_state_impl_windows.cpp) and the debug print under the read lock.
#ifndef HS_TABLES_H
#define HS_TABLES_H

#include <cstdint>

#include "host_state_ctx.h"

// Table kinds of update_and_fill_table.
enum hash_kind : int32_t { HASH_KIND_USER = 0, HASH_KIND_USERGRP = 1 };

// The two handles of a hash_node are written once by start-up on the worker and read by prints on IPC
// threads that may come first: each is published with one atomic store and read with one atomic load, so a
// reader sees either null or a finished handle.
inline xhash_t *hash_node_table(const hash_node *node) {
    return __atomic_load_n(&node->xhash, __ATOMIC_ACQUIRE);
}
inline th_rwlock_t hash_node_lock(const hash_node *node) {
    return __atomic_load_n(&node->rwlock, __ATOMIC_ACQUIRE);
}

int initialize_hash_table(host_state_ctx *ctx);
// 0 rehashed; -1 refused (bad kind, no table, clock unreadable, too soon); else the failed lock call's
// result.
int update_and_fill_table(int32_t kind, hash_node *node);
// The platform's fill, run under the table's write lock (host_state_impl_windows.cpp).
void update_and_fill_usr_table(xhash_t *table);
void update_and_fill_usrgrp_table(xhash_t *table);
void print_hash_table(xhash_t *xhash, th_rwlock_t rwlock);
int print_hash_entry(const void *key, uint32_t key_len, void *value);

#endif
