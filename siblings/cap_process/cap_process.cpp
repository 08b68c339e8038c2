// The process capture plug-in: MD5 digests of executable files. Many processes share one executable, so
// digests are cached by the file's identity (device and inode or file id, size, modification and change
// times), taken through the very handle that is then hashed; a file that changed is hashed afresh, and a
// failure is never cached. A path whose file has a cached identity is answered from a look-up of the
// path (stat) without opening the file, where the OS gives the whole identity by path. The cache is a fixed
// table in static storage, so it needs no heap and stays usable while the process exits.
//
// A process list names the same few executables many times within milliseconds, and a stat per name costs
// more than everything else a cached answer does. So each path also remembers the identity it was last
// verified to name (by a stat, or by opening it) and when, on a monotonic clock: for one second after a
// successful verification the same path is answered from the cached digest of that identity without a new
// stat. A file changed within that second is therefore seen at the first request after it; past it, every
// request checks the identity again as above.

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "cap_process_os.h"
#include "nox_siblings.h"

namespace cap {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace cap

namespace {

constexpr size_t kDigestTextSize = 33;
constexpr size_t kMaxBlock = 1u << 20;  // reads of at most 1 MiB into one buffer per call
constexpr size_t kMinBlock = 4096;
constexpr int kHashAttempts = 3;  // a file that keeps changing while it is hashed gets no digest
// A file modified this recently may still change within the resolution of its time stamps without its
// identity showing it, so its digest is answered but not cached.
constexpr int64_t kSettleNs = 2'000'000'000;

// 4096 entries, 16-way set associative: a set is picked by the file (device and inode), and the least
// recently used entry of a full set makes room.
constexpr size_t kWays = 16;
constexpr size_t kSets = 256;

struct Entry {
    cap::FileId id;
    uint64_t last_used = 0;  // 0: empty
    unsigned char digest[16] = {0};
};

// Guarded by g_cache_mu; lookups and stores from any thread. Hashing happens outside the lock.
std::mutex g_cache_mu;
Entry g_cache[kSets][kWays];
uint64_t g_tick = 0;
uint64_t g_entries = 0;

// The paths verified lately: 512 of them (128 KiB, resident only where used), 8-way set associative by a
// hash of the path, least recently used first out. A path too long for an entry, or one that a walk of more
// distinct paths than the table holds pushes out, is verified at every request.
constexpr int64_t kRevalidateNs = 1'000'000'000;
constexpr size_t kPathWays = 8;
constexpr size_t kPathSets = 64;
constexpr size_t kPathCap = 184;  // bytes with the NUL; the entry is then 256 bytes

struct PathEntry {
    uint64_t hash = 0;
    uint64_t last_used = 0;   // 0: empty
    int64_t verified_ns = 0;  // monotonic
    cap::FileId id;
    uint32_t len = 0;
    char path[kPathCap] = {0};
};

static_assert(sizeof(PathEntry) == 256, "a path entry is 256 bytes");

PathEntry g_paths[kPathSets][kPathWays];  // guarded by g_cache_mu, as g_cache

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The monotonic clock of the revalidation window; tests put a manual clock in its place.
std::atomic<int64_t (*)(void)> g_monotonic{&steady_now_ns};

int64_t monotonic_ns() {
    return g_monotonic.load(std::memory_order_acquire)();
}

// A path as the path table knows it; `len` is 0 when it is too long to be kept.
struct PathKey {
    const char *text;
    size_t len = 0;
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a

    explicit PathKey(const char *p) : text(p) {
        size_t n = 0;
        for (; p[n] != '\0'; ++n) {
            if (n + 1 >= kPathCap) return;
            hash = (hash ^ static_cast<unsigned char>(p[n])) * 0x100000001b3ull;
        }
        len = n;
    }
    bool kept() const { return len > 0; }
    bool names(const PathEntry &e) const {
        return e.last_used != 0 && e.hash == hash && e.len == len && memcmp(e.path, text, len) == 0;
    }
};

PathEntry *path_set(const PathKey &key) {
    return g_paths[(key.hash ^ (key.hash >> 32)) % kPathSets];
}

std::atomic<uint64_t> g_hits{0};
std::atomic<uint64_t> g_misses{0};

size_t set_of(const cap::FileId &id) {
    uint64_t x = id.inode ^ (id.device * 0x9e3779b97f4a7c15ull);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 29;
    return static_cast<size_t>(x % kSets);
}

// Callers hold g_cache_mu.
bool cache_lookup_locked(const cap::FileId &id, unsigned char digest[16]) {
    for (Entry &e : g_cache[set_of(id)]) {
        if (e.last_used != 0 && cap::same_version(e.id, id)) {
            e.last_used = ++g_tick;
            memcpy(digest, e.digest, sizeof e.digest);
            return true;
        }
    }
    return false;
}

bool cache_lookup(const cap::FileId &id, unsigned char digest[16]) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    return cache_lookup_locked(id, digest);
}

// The cached digest of what the path was verified to name, when that verification began less than the
// window before `now`.
bool recent_lookup(const PathKey &key, int64_t now, unsigned char digest[16]) {
    if (!key.kept()) return false;
    std::lock_guard<std::mutex> lock(g_cache_mu);
    PathEntry *set = path_set(key);
    for (size_t i = 0; i < kPathWays; ++i) {
        PathEntry &e = set[i];
        if (!key.names(e)) continue;
        const int64_t since = now - e.verified_ns;  // below 0: verified by a caller that began later
        if (since < kRevalidateNs && cache_lookup_locked(e.id, digest)) {
            e.last_used = ++g_tick;
            return true;
        }
        // The caller checks the path afresh; until that succeeds, nothing older answers for it.
        e.last_used = 0;
        return false;
    }
    return false;
}

// The path was found to name the cached version `id` by a check that began at `began`.
void note_verified(const PathKey &key, const cap::FileId &id, int64_t began) {
    if (!key.kept()) return;
    std::lock_guard<std::mutex> lock(g_cache_mu);
    PathEntry *set = path_set(key);
    PathEntry *slot = &set[0];
    for (size_t i = 0; i < kPathWays; ++i) {
        PathEntry &e = set[i];
        if (key.names(e)) {
            slot = &e;
            break;
        }
        if (e.last_used < slot->last_used) slot = &e;
    }
    // A concurrent caller's check that began later knows better.
    if (key.names(*slot) && slot->verified_ns > began) return;
    slot->hash = key.hash;
    slot->len = static_cast<uint32_t>(key.len);
    memcpy(slot->path, key.text, key.len);
    slot->path[key.len] = '\0';
    slot->id = id;
    slot->verified_ns = began;
    slot->last_used = ++g_tick;
}

void cache_store(const cap::FileId &id, const unsigned char digest[16]) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    Entry *set = g_cache[set_of(id)];
    // An older version of the same file, else an empty entry, else the least recently used one.
    Entry *slot = &set[0];
    for (size_t i = 0; i < kWays; ++i) {
        Entry &e = set[i];
        if (e.last_used != 0 && e.id.device == id.device && e.id.inode == id.inode) {
            slot = &e;
            break;
        }
        if (e.last_used < slot->last_used) slot = &e;
    }
    if (slot->last_used == 0) ++g_entries;
    slot->id = id;
    slot->last_used = ++g_tick;
    memcpy(slot->digest, digest, sizeof slot->digest);
}

void to_hex(const unsigned char digest[16], char *out) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    out[32] = '\0';
}

class OpenFile {
  public:
    OpenFile() = default;
    ~OpenFile() { cap::close_file(&f_); }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    cap::File *get() { return &f_; }

  private:
    cap::File f_;
};

// Hashes the whole file; *id is its identity at open and, on success, still its identity afterwards, so
// the digest belongs to exactly that version.
int hash_file(const cap::File &f, cap::FileId *id, unsigned char digest[16]) {
    const size_t block =
        id->size >= kMaxBlock ? kMaxBlock : (id->size < kMinBlock ? kMinBlock : id->size + 1);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block]);
    if (!buf) return NOX_MD5_READ_FAILED;
    cap::advise_sequential(f);
    for (int attempt = 0; attempt < kHashAttempts; ++attempt) {
        if (attempt > 0 && !cap::rewind_file(f)) return NOX_MD5_READ_FAILED;
        cap::Md5 md5;
        if (!md5.begin()) return NOX_MD5_NOT_READY;
        uint64_t total = 0;
        for (;;) {
            size_t got = 0;
            if (cap::read_file(f, buf.get(), block, &got) != 0) return NOX_MD5_READ_FAILED;
            if (got == 0) break;
            if (!md5.update(buf.get(), got)) return NOX_MD5_READ_FAILED;
            total += got;
        }
        if (!md5.finish(digest)) return NOX_MD5_READ_FAILED;
        cap::FileId after;
        if (!cap::file_identity(f, &after)) return NOX_MD5_READ_FAILED;
        if (total == id->size && cap::same_version(after, *id)) return 0;
        *id = after;  // written to while we read: once more with what it is now
    }
    return NOX_MD5_READ_FAILED;
}

std::atomic<bool> g_ready{false};

bool ready() {
    if (g_ready.load(std::memory_order_acquire)) return true;
    if (!cap::md5_available()) return false;
    g_ready.store(true, std::memory_order_release);
    return true;
}

int32_t md5_of(const char *path, char *out) {
    unsigned char digest[16];
    const PathKey key(path);
    const int64_t began = monotonic_ns();
    // Verified a moment ago: no look-up of the file at all.
    if (recent_lookup(key, began, digest)) {
        g_hits.fetch_add(1, std::memory_order_relaxed);
        to_hex(digest, out);
        return 0;
    }
    cap::FileId id;
    // A version hashed before answers from its identity as the path names it now, with no open at all.
    if (cap::path_identity(path, &id) && cache_lookup(id, digest)) {
        note_verified(key, id, began);
        g_hits.fetch_add(1, std::memory_order_relaxed);
        to_hex(digest, out);
        return 0;
    }

    OpenFile f;
    const int opened = cap::open_file(path, f.get(), &id);
    if (opened != 0) return opened;
    // The file may have been replaced by the one hashed before since the path was looked up.
    if (cache_lookup(id, digest)) {
        note_verified(key, id, began);
        g_hits.fetch_add(1, std::memory_order_relaxed);
        to_hex(digest, out);
        return 0;
    }
    g_misses.fetch_add(1, std::memory_order_relaxed);
    const int hashed = hash_file(*f.get(), &id, digest);
    if (hashed != 0) return hashed;
    const int64_t age = cap::now_ns() - id.mtime_ns;
    if (age >= kSettleNs) {
        cache_store(id, digest);
        note_verified(key, id, began);
    }
    to_hex(digest, out);
    return 0;
}

}  // namespace

extern "C" int32_t get_md5_info(const char *path, char *out, uint32_t out_size, int32_t zero) {
    if (out != nullptr && out_size > 0) out[0] = '\0';
    if (path == nullptr || out == nullptr || out_size < kDigestTextSize || zero != 0) {
        return NOX_MD5_BAD_ARGUMENT;
    }
    if (!ready()) return NOX_MD5_NOT_READY;
    try {
        return md5_of(path, out);
    } catch (...) {  // nothing C++ crosses the library boundary
        out[0] = '\0';
        return NOX_MD5_READ_FAILED;
    }
}

extern "C" int32_t _init_process_info(int32_t one) {
    if (one != 1) return -1;
    return ready() ? 0 : NOX_MD5_NOT_READY;
}

extern "C" void _md5_cache_clear(void) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    for (auto &set : g_cache) {
        for (Entry &e : set) e = Entry();
    }
    for (auto &set : g_paths) {
        for (PathEntry &e : set) e = PathEntry();
    }
    g_tick = 0;
    g_entries = 0;
    g_hits.store(0, std::memory_order_relaxed);
    g_misses.store(0, std::memory_order_relaxed);
}

extern "C" void _md5_set_clock(int64_t (*monotonic_ns)(void)) {
    g_monotonic.store(monotonic_ns != nullptr ? monotonic_ns : &steady_now_ns, std::memory_order_release);
}

extern "C" void _md5_cache_stats(uint64_t *hits, uint64_t *misses, uint64_t *entries) {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    if (hits != nullptr) *hits = g_hits.load(std::memory_order_relaxed);
    if (misses != nullptr) *misses = g_misses.load(std::memory_order_relaxed);
    if (entries != nullptr) *entries = g_entries;
}
