// Keyed tables: separate chaining over a power-of-two bucket array that doubles as it fills. Keys are
// any bytes with a length and are copied into the entry; values belong to the table and go back through
// its release function when replaced, deleted, cleared or destroyed. Not locked: callers serialise.

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "wyrbase.h"

namespace {

constexpr uint64_t kMagic = 0x7779726861736831ull;  // "wyrhash1"
constexpr uint64_t kInitialBuckets = 16;

struct Node {
    Node *next;
    uint64_t hash;
    void *value;
    uint32_t key_len;
    // the key's bytes follow the node in the same allocation

    unsigned char *key() { return reinterpret_cast<unsigned char *>(this + 1); }
};

}  // namespace

// The table record. Its first fields have fixed offsets on every ABI: code written against an older table
// record resets the 32-bit field at byte 16 after xhash_clear, which here is the entry count that clear has
// already set to 0.
struct xhash {
    uint64_t magic;         // kMagic while the table lives
    uint64_t bucket_count;  // a power of two
    uint32_t count;         // entries stored
    uint32_t reserved;
    xhash_release_fn release;  // may be null: values are then left to their owner
    Node **buckets;
    uint64_t seed;
};
static_assert(offsetof(xhash, bucket_count) == 8, "table record layout");
static_assert(offsetof(xhash, count) == 16, "table record layout");
static_assert(sizeof(uint32_t) == 4, "count is 32-bit");

namespace {

bool valid(const xhash *t) {
    return t != nullptr && t->magic == kMagic;
}

// FNV-1a over the key, seeded per table, with a final mix so the low bits (the bucket index) depend on
// every byte.
uint64_t hash_key(uint64_t seed, const void *key, uint32_t len) {
    uint64_t h = 0xcbf29ce484222325ull ^ seed;
    const unsigned char *p = static_cast<const unsigned char *>(key);
    for (uint32_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

uint64_t new_seed(const void *table) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return (now ^ reinterpret_cast<uintptr_t>(table) ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull));
}

Node **find_slot(xhash *t, uint64_t h, const void *key, uint32_t len) {
    Node **slot = &t->buckets[h & (t->bucket_count - 1)];
    for (; *slot != nullptr; slot = &(*slot)->next) {
        Node *n = *slot;
        if (n->hash == h && n->key_len == len && (len == 0 || memcmp(n->key(), key, len) == 0)) break;
    }
    return slot;
}

// Doubles the bucket array; on allocation failure the table simply stays at its size.
void grow(xhash *t) {
    const uint64_t count = t->bucket_count * 2;
    Node **buckets = static_cast<Node **>(calloc(count, sizeof(Node *)));
    if (buckets == nullptr) return;
    for (uint64_t i = 0; i < t->bucket_count; ++i) {
        Node *n = t->buckets[i];
        while (n != nullptr) {
            Node *next = n->next;
            Node **slot = &buckets[n->hash & (count - 1)];
            n->next = *slot;
            *slot = n;
            n = next;
        }
    }
    free(t->buckets);
    t->buckets = buckets;
    t->bucket_count = count;
}

void release_all(xhash *t) {
    for (uint64_t i = 0; i < t->bucket_count; ++i) {
        Node *n = t->buckets[i];
        t->buckets[i] = nullptr;
        while (n != nullptr) {
            Node *next = n->next;
            if (t->release != nullptr) t->release(n->value);
            free(n);
            n = next;
        }
    }
    t->count = 0;
}

bool key_ok(const void *key, uint32_t len) {
    return key != nullptr || len == 0;
}

}  // namespace

extern "C" xhash_t *xhash_create(xhash_release_fn release, int flags) {
    if (flags != 0) return nullptr;
    xhash *t = static_cast<xhash *>(calloc(1, sizeof(xhash)));
    if (t == nullptr) return nullptr;
    t->buckets = static_cast<Node **>(calloc(kInitialBuckets, sizeof(Node *)));
    if (t->buckets == nullptr) {
        free(t);
        return nullptr;
    }
    t->magic = kMagic;
    t->bucket_count = kInitialBuckets;
    t->release = release;
    t->seed = new_seed(t);
    return t;
}

extern "C" int xhash_put(xhash_t *t, const void *key, uint32_t key_len, void *value) {
    if (!valid(t) || !key_ok(key, key_len)) return -1;
    const uint64_t h = hash_key(t->seed, key, key_len);
    Node **slot = find_slot(t, h, key, key_len);
    if (*slot != nullptr) {
        void *old = (*slot)->value;
        (*slot)->value = value;
        if (old != value && t->release != nullptr) t->release(old);
        return 0;
    }
    if (t->count == UINT32_MAX) return -1;
    Node *n = static_cast<Node *>(malloc(sizeof(Node) + key_len));
    if (n == nullptr) return -1;
    n->hash = h;
    n->value = value;
    n->key_len = key_len;
    if (key_len > 0) memcpy(n->key(), key, key_len);
    if ((static_cast<uint64_t>(t->count) + 1) * 4 > t->bucket_count * 3) {
        grow(t);
        slot = &t->buckets[h & (t->bucket_count - 1)];
        while (*slot != nullptr) slot = &(*slot)->next;
    }
    n->next = nullptr;
    *slot = n;
    ++t->count;
    return 0;
}

extern "C" void *xhash_get(xhash_t *t, const void *key, uint32_t key_len) {
    if (!valid(t) || !key_ok(key, key_len)) return nullptr;
    Node *n = *find_slot(t, hash_key(t->seed, key, key_len), key, key_len);
    return n != nullptr ? n->value : nullptr;
}

extern "C" int xhash_del(xhash_t *t, const void *key, uint32_t key_len) {
    if (!valid(t) || !key_ok(key, key_len)) return -1;
    Node **slot = find_slot(t, hash_key(t->seed, key, key_len), key, key_len);
    Node *n = *slot;
    if (n == nullptr) return -1;
    *slot = n->next;
    if (t->count > 0) --t->count;
    if (t->release != nullptr) t->release(n->value);
    free(n);
    return 0;
}

extern "C" uint32_t xhash_count(const xhash_t *t) {
    return valid(t) ? t->count : 0;
}

extern "C" void xhash_clear(xhash_t *t) {
    if (valid(t)) release_all(t);
}

extern "C" int xhash_walk(xhash_t *t, int flags, xhash_walk_fn fn) {
    (void)flags;  // no walk options are defined; 0 is what callers pass
    if (!valid(t) || fn == nullptr) return -1;
    for (uint64_t i = 0; i < t->bucket_count; ++i) {
        for (Node *n = t->buckets[i]; n != nullptr;) {
            Node *next = n->next;  // read first: the callback may delete the entry it is given
            const int r = fn(n->key(), n->key_len, n->value);
            if (r != 0) return r;
            n = next;
        }
    }
    return 0;
}

extern "C" void xhash_destroy(xhash_t *t) {
    if (!valid(t)) return;
    release_all(t);
    t->magic = 0;
    free(t->buckets);
    free(t);
}
