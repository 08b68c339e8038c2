// The doubles of the agent's libraries: one definition of every call the plug-in makes into them.

#include "doubles.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>

#include "time_forms.h"

namespace dbl {
namespace {

// One armed timer. The due time is absolute on the scripted clock in milliseconds, a period of 0
// marks a one-shot, and a closed timer stays in the list so that its address remains valid until
// reset.
struct Timer {
    ky_timer_t pub;  // first: the data pointer the callback reads
    uint64_t due;
    uint64_t period;
    // Arming order, which decides between timers that fall due at the same millisecond.
    uint64_t seq;
    ky_timer_cb cb;
    bool closed;
};

// Held by pointer because callers keep the address of a timer's public part, which must not move
// when the vector grows.
std::vector<std::unique_ptr<Timer>> &timers() {
    static std::vector<std::unique_ptr<Timer>> t;
    return t;
}
uint64_t timer_seq = 0;
int timer_arms = 0;

// cJSON's allocations while a test counts or fails them.
std::atomic<int> cjson_alloc_count{0};
// Number of the allocation to fail, counted from 1, so 0 fails none.
std::atomic<int> cjson_fail_at{0};
std::atomic<int> cjson_live_count{0};

// The one allocation context of the doubles' cJSON items.
char alloc_ctx_token;

// As the base library lays nodes out: every node-sized block has room for the context behind it.
void *node_malloc(size_t size) {
    // Only requests of exactly a node's size get the extra pointer; strings and print buffers of
    // other sizes are plain blocks.
    if (size != sizeof(cJSON)) return malloc(size);
    void *block = malloc(sizeof(cJSON) + sizeof(void *));
    if (block != nullptr) {
        void *ctx = &alloc_ctx_token;
        // Copied in just behind the node, the same offset with_ctx writes to. create2_admits
        // counts any other context as foreign.
        memcpy(static_cast<char *>(block) + sizeof(cJSON), &ctx, sizeof ctx);
    }
    return block;
}

// The count includes the request that is made to fail, while the live count rises only for blocks
// really handed out.
void *counting_malloc(size_t size) {
    const int n = ++cjson_alloc_count;
    if (n == cjson_fail_at.load()) return nullptr;
    void *block = node_malloc(size);
    if (block != nullptr) ++cjson_live_count;
    return block;
}

// Freeing null leaves the live count alone, so the count stays equal to blocks handed out minus
// blocks returned.
void counting_free(void *p) {
    if (p != nullptr) --cjson_live_count;
    free(p);
}

// cJSON copies the two function pointers, so the local struct may go out of scope. Tests that
// count allocations swap these hooks out, and reset brings them back.
void install_node_hooks() {
    cJSON_Hooks hooks{node_malloc, free};
    cJSON_InitHooks(&hooks);
}

// Installed before any test makes a node.
const struct NodeHookInstaller {
    NodeHookInstaller() { install_node_hooks(); }
} node_hook_installer;

// The doubles understand the agent's %I64 and %I32 conversions as the base library does.
std::string translate(const char *fmt) {
    // "%I64u" becomes "%llu" and "%I32d" becomes "%d". Each match skips two characters here and
    // the third in the loop step; the comparisons stop at the first mismatch, so a format ending
    // in "I" is not read past its terminator.
    std::string out;
    for (const char *p = fmt; *p != '\0'; p++) {
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out += "ll";
            p += 2;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

// Formats in two passes: the first only measures the text, the second fills a string of that size.
// An empty result and a formatting error both give an empty string.
std::string vformat(const char *fmt, va_list ap) {
    const std::string f = translate(fmt);
    va_list copy;
    // The measuring pass uses up the argument list it is given, so it works on a copy and leaves
    // the original for the second pass.
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = vsnprintf(nullptr, 0, f.c_str(), copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed includes the terminator, which lands on the string's own closing zero.
    if (n > 0) vsnprintf(&s[0], s.size() + 1, f.c_str(), ap);
#pragma GCC diagnostic pop
    return s;
}

// The keyed tables the doubles handed out; they and their values go at reset.
struct Table {
    // Guards the entries only. Release callbacks run after it is dropped, so they may call back
    // into the same table.
    std::mutex mu;
    std::map<std::string, void *> entries;
    xhash_release_fn release;
};

std::mutex tables_mu;
std::vector<std::unique_ptr<Table>> &tables() {
    static std::vector<std::unique_ptr<Table>> t;
    return t;
}

// Empties the table by swapping its entries out under the lock, then releases the values with the
// lock dropped. Other threads see either the full table or an empty one.
void release_entries(Table *t) {
    std::map<std::string, void *> gone;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        gone.swap(t->entries);
    }
    if (t->release != nullptr)
        for (auto &e : gone) t->release(e.second);
}

// The list lock is held while values are released, so a release callback must not create a table:
// xhash_create takes the same lock.
void release_tables() {
    std::lock_guard<std::mutex> lock(tables_mu);
    for (auto &t : tables()) release_entries(t.get());
    tables().clear();
}

}  // namespace

State &state() {
    static State s;
    return s;
}

Bridges &bridges() {
    static Bridges b;
    return b;
}

void reset() {
    bridges() = Bridges{};
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.now_ms = 1700000000000ull;
    s.utc_now_result = 0;
    s.failing_utc_reads.clear();
    s.utc_reads.store(0);
    s.logs.clear();
    s.sleeps.clear();
    s.autolog_dirs.clear();
    s.path_transform_result = 0;
    s.bin_dir = "/agent/bin";
    s.mutex_init_result = 0;
    s.mutex_inits = 0;
    s.mutex_locks.store(0);
    s.mutex_unlocks.store(0);
    s.os_mutex_create_fails = false;
    s.os_mutex_locks.store(0);
    s.os_mutex_unlocks.store(0);
    s.failing_create2 = 0;
    s.create2_calls = 0;
    s.create2_foreign_ctx = 0;
    s.load_keepalive_result = 0;
    s.reg_module_result = 0;
    s.reg_module_calls.clear();
    s.update_module_time_calls = 0;
    s.thread = ThreadScript{};
    s.create_thread_calls = 0;
    s.thread_fn = nullptr;
    s.thread_arg = nullptr;
    s.timer_calls.clear();
    s.failing_timer_arms.clear();
    s.pumps = 0;
    s.nowait_calls = 0;
    s.terminated.clear();
    s.closed_handles = 0;
    s.no_wake_preemption_calls = 0;
    s.exits.clear();
    s.time_seconds_fails = false;
    s.gmtime_fails = false;
    s.localtime_fails = false;
    s.failing_mktimes.clear();
    s.mktime_calls = 0;
    s.files.clear();
    s.not_regular.clear();
    s.read_result = 0;
    s.remove_result = 0;
    s.removed.clear();
    s.replace_results.clear();
    s.replaces.clear();
    s.replace_calls = 0;
    s.replaces_in_flight.store(0);
    s.replaces_overlapped.store(false);
    s.on_replace = nullptr;
    s.reg_ipc_result = 0;
    s.reg_ipc_names.clear();
    s.reg_ipc_ops = ipc_handler_ops{};
    s.wyr_status.store(0);
    s.status_outputs.clear();
    s.responses.clear();
    s.response_result = 0;
    s.host_id = 1234567;
    s.failing_xhash_creates.clear();
    s.xhash_creates = 0;
    s.xhash_create_args.clear();
    s.xhash_clears.store(0);
    s.xhash_walks.store(0);
    s.failing_rwlock_inits.clear();
    s.rwlock_init_error = 12;
    s.rwlock_inits = 0;
    s.rdlock_result.store(0);
    s.rdunlock_result.store(0);
    s.wrlock_result.store(0);
    s.wrunlock_result.store(0);
    s.rdlocks.store(0);
    s.rdunlocks.store(0);
    s.wrlocks.store(0);
    s.wrunlocks.store(0);
    s.on_upload_flag = nullptr;
    s.asset_mutex_result = 0;
    s.upload_flag = 0;
    s.asset_results.clear();
    s.asset_documents.clear();
    s.asset_document_on_failure = false;
    s.asset_calls.clear();
    s.task_table = nullptr;
    timers().clear();
    release_tables();
    timer_seq = 0;
    timer_arms = 0;
    install_node_hooks();
    cjson_fail_at.store(0);
    cjson_alloc_count.store(0);
}

// Matches part of a line and returns copies, so the result stays valid while other threads go on
// logging.
std::vector<LogLine> logs_with(const std::string &needle) {
    std::lock_guard<std::mutex> lock(state().mu);
    std::vector<LogLine> out;
    for (const LogLine &l : state().logs)
        if (l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// Counts only lines equal to the whole text, unlike logs_with, which accepts a fragment.
size_t count_logs(const std::string &text) {
    std::lock_guard<std::mutex> lock(state().mu);
    return static_cast<size_t>(std::count_if(state().logs.begin(), state().logs.end(),
                                             [&](const LogLine &l) { return l.text == text; }));
}

std::vector<std::string> log_texts() {
    std::lock_guard<std::mutex> lock(state().mu);
    std::vector<std::string> out;
    for (const LogLine &l : state().logs) out.push_back(l.text);
    return out;
}

void advance_ms(uint64_t ms) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().now_ms += ms;
}

// Sets the clock to whole seconds times 1000 plus the milliseconds: a time 62 seconds after the
// epoch with msec 345 gives 62345. Timers already armed keep their absolute due times.
void set_utc(int year, int month, int day, int hour, int minute, int second, int msec) {
    os_utc_time t{year, month, day, hour, minute, second, msec};
    std::lock_guard<std::mutex> lock(state().mu);
    state().now_ms =
        static_cast<uint64_t>(utc_fields_to_epoch_seconds(&t)) * 1000u + static_cast<uint64_t>(msec);
}

// The marker tells a missing file from one that exists but is empty.
std::string file(const std::string &path) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto f = state().files.find(path);
    return f == state().files.end() ? "<none>" : f->second;
}

// Starts counting afresh and fails just the nth allocation from here: with 3, the first two
// succeed, the third returns null and the fourth succeeds again. With 0 it only counts. Nodes made
// earlier but freed under these hooks lower the live count, so call it before building what is to
// be measured.
void fail_cjson_alloc(int nth) {
    cjson_alloc_count.store(0);
    cjson_live_count.store(0);
    cjson_fail_at.store(nth);
    cJSON_Hooks hooks{counting_malloc, counting_free};
    cJSON_InitHooks(&hooks);
}

int cjson_allocs() {
    return cjson_alloc_count.load();
}

int cjson_live() {
    return cjson_live_count.load();
}

// Moves the clock to the earliest open timer and pumps once. All timers due by then fire, not just
// the chosen one: with the clock at 100 and timers due at 500, 500 and 900, both at 500 fire and
// the third waits. Returns false when no timer is open.
bool fire_next_timer() {
    dbl::Timer *next = nullptr;
    for (auto &t : timers())
        if (!t->closed &&
            (next == nullptr || t->due < next->due || (t->due == next->due && t->seq < next->seq)))
            next = t.get();
    if (next == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        // The clock only moves forward; a timer already overdue fires at the present time.
        if (state().now_ms < next->due) state().now_ms = next->due;
    }
    // The state lock is released before the pump, because a timer callback that logs takes it
    // again.
    ky_event_loop_once();
    return true;
}

uint32_t table_size(xhash_t *table) {
    return xhash_count(table);
}

// Closed timers remain in the list until reset, so the list's size would count too many.
size_t live_timers() {
    return static_cast<size_t>(std::count_if(timers().begin(), timers().end(),
                                             [](const std::unique_ptr<Timer> &t) { return !t->closed; }));
}

}  // namespace dbl

using dbl::State;
using dbl::state;

// ---- base library ---------------------------------------------------------------------------------------

extern "C" int autolog_init(const char *dir, int keep) {
    (void)keep;
    std::lock_guard<std::mutex> lock(state().mu);
    state().autolog_dirs.push_back(dir != nullptr ? dir : "");
    return 0;
}

extern "C" void error_output(int severity, const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Formatted before the lock is taken, which keeps the locked part down to appending the line.
    std::string text = dbl::vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(state().mu);
    state().logs.push_back(dbl::LogLine{severity, file != nullptr ? file : "", line, std::move(text)});
}

// Returns the number of characters stored, not the number needed as snprintf does: "abcdef" into a
// buffer of 4 stores "abc" and returns 3. The result is always terminated when the arguments are
// usable.
extern "C" int str_snprintf(char *buf, size_t size, const char *fmt, ...) {
    if (buf == nullptr || size == 0 || fmt == nullptr) return -1;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = dbl::vformat(fmt, ap);
    va_end(ap);
    const size_t n = std::min(text.size(), size - 1);
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

// Replaces a leading "@" with the scripted binary directory: with "/agent/bin", "@/x.conf" becomes
// "/agent/bin/x.conf". Paths without the "@" are refused.
extern "C" int dirutils_path_transform(const char *in, char *out, size_t size) {
    if (state().path_transform_result != 0) return state().path_transform_result;
    if (in == nullptr || out == nullptr || in[0] != '@') return -1;
    return str_snprintf(out, size, "%s%s", state().bin_dir.c_str(), in + 1) >= 0 ? 0 : -1;
}

extern "C" int load_keepalive_resource(void) {
    return state().load_keepalive_result;
}

extern "C" int reg_module(const char *name, int limit_seconds) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().reg_module_calls.emplace_back(name, limit_seconds);
    return state().reg_module_result;
}

extern "C" int update_module_time(void) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().update_module_time_calls++;
    return 0;
}

// Threads may take locks concurrently; each handle is a real mutex, released at exit.
extern "C" int th_mutex_init(th_mutex_t *out) {
    std::lock_guard<std::mutex> lock(state().mu);
    // Failed attempts count too, and they leave the caller's handle unwritten.
    state().mutex_inits++;
    if (state().mutex_init_result != 0) return state().mutex_init_result;
    // Static and untouched by reset, so a handle kept in a global from an earlier test still
    // points at a live mutex.
    static std::vector<std::unique_ptr<std::mutex>> mutexes;
    mutexes.push_back(std::make_unique<std::mutex>());
    *out = mutexes.back().get();
    return 0;
}

extern "C" int th_mutex_lock(th_mutex_t m) {
    if (m == nullptr) return -1;
    static_cast<std::mutex *>(m)->lock();
    // Counted after the lock is taken, while unlocking counts before letting go, so the lock count
    // does not fall behind the unlock count under correct use.
    state().mutex_locks++;
    return 0;
}

extern "C" int th_mutex_unlock(th_mutex_t m) {
    if (m == nullptr) return -1;
    state().mutex_unlocks++;
    static_cast<std::mutex *>(m)->unlock();
    return 0;
}

// ---- keyed tables -------------------------------------------------------------------------------------

static dbl::Table *as_table(const xhash_t *t) {
    // The handle given out is really the address of a Table. The const is dropped because even
    // counting has to lock the table's mutex.
    return reinterpret_cast<dbl::Table *>(const_cast<xhash_t *>(t));
}

// Creations are numbered from 1 and the arguments are recorded even for those scripted to fail.
// The state lock is dropped before the list lock is taken; reset takes them nested in that order.
extern "C" xhash_t *xhash_create(xhash_release_fn release, int flags) {
    {
        std::lock_guard<std::mutex> lock(state().mu);
        State &s = state();
        s.xhash_create_args.emplace_back(release, flags);
        const int call = ++s.xhash_creates;
        if (std::find(s.failing_xhash_creates.begin(), s.failing_xhash_creates.end(), call) !=
            s.failing_xhash_creates.end())
            return nullptr;
    }
    auto t = std::make_unique<dbl::Table>();
    t->release = release;
    std::lock_guard<std::mutex> lock(dbl::tables_mu);
    dbl::tables().push_back(std::move(t));
    // Read while the list lock is still held, otherwise another thread's new table could be the
    // last one.
    return reinterpret_cast<xhash_t *>(dbl::tables().back().get());
}

// Stores the pointer itself, and the table releases it later. Keys are compared by their bytes and
// length, so they need no terminator and may contain zeros.
extern "C" int xhash_put(xhash_t *table, const void *key, uint32_t key_len, void *value) {
    if (table == nullptr || key == nullptr) return -1;
    dbl::Table *t = as_table(table);
    void *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        auto &slot = t->entries[std::string(static_cast<const char *>(key), key_len)];
        old = slot;
        slot = value;
    }
    // The replaced value is released outside the lock. Putting the same pointer again must not
    // release it, since the table still holds it.
    if (old != nullptr && old != value && t->release != nullptr) t->release(old);
    return 0;
}

// The value still belongs to the table: a later put on the key, delete, clear or reset can release
// it, so callers need their own lock while they use it.
extern "C" void *xhash_get(xhash_t *table, const void *key, uint32_t key_len) {
    if (table == nullptr || key == nullptr) return nullptr;
    dbl::Table *t = as_table(table);
    std::lock_guard<std::mutex> lock(t->mu);
    auto e = t->entries.find(std::string(static_cast<const char *>(key), key_len));
    return e == t->entries.end() ? nullptr : e->second;
}

// Unlinks the entry under the lock and releases its value afterwards. An absent key returns -1 and
// releases nothing.
extern "C" int xhash_del(xhash_t *table, const void *key, uint32_t key_len) {
    if (table == nullptr || key == nullptr) return -1;
    dbl::Table *t = as_table(table);
    void *value = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        auto e = t->entries.find(std::string(static_cast<const char *>(key), key_len));
        if (e == t->entries.end()) return -1;
        value = e->second;
        t->entries.erase(e);
    }
    if (t->release != nullptr) t->release(value);
    return 0;
}

extern "C" uint32_t xhash_count(const xhash_t *table) {
    if (table == nullptr) return 0;
    dbl::Table *t = as_table(table);
    std::lock_guard<std::mutex> lock(t->mu);
    return static_cast<uint32_t>(t->entries.size());
}

extern "C" void xhash_clear(xhash_t *table) {
    // Counted even for a null table, which is otherwise ignored.
    state().xhash_clears++;
    if (table != nullptr) dbl::release_entries(as_table(table));
}

// The callback runs outside the table's own mutex, since it logs; the plug-in's read lock keeps writers out.
extern "C" int xhash_walk(xhash_t *table, int flags, xhash_walk_fn fn) {
    (void)flags;
    state().xhash_walks++;
    if (table == nullptr || fn == nullptr) return -1;
    dbl::Table *t = as_table(table);
    // A snapshot in key order, so the callback may add or remove entries without upsetting the
    // loop. Only pointers are copied: a value released during the walk would still be passed on,
    // which is why writers have to be kept out.
    std::vector<std::pair<std::string, void *>> entries;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        entries.assign(t->entries.begin(), t->entries.end());
    }
    // A non-zero return from the callback ends the walk early, yet the walk itself still reports
    // 0.
    for (auto &e : entries)
        if (fn(e.first.data(), static_cast<uint32_t>(e.first.size()), e.second) != 0) break;
    return 0;
}

// Releases the values but keeps the Table object until reset, so a later call on the handle finds
// an empty table rather than freed memory.
extern "C" void xhash_destroy(xhash_t *table) {
    if (table != nullptr) dbl::release_entries(as_table(table));
}

// ---- read-write locks -------------------------------------------------------------------------------

extern "C" int th_rwlock_init(th_rwlock_t *out) {
    std::lock_guard<std::mutex> lock(state().mu);
    State &s = state();
    const int call = ++s.rwlock_inits;
    if (std::find(s.failing_rwlock_inits.begin(), s.failing_rwlock_inits.end(), call) !=
        s.failing_rwlock_inits.end())
        return s.rwlock_init_error;
    // Kept across resets like the plain mutexes, so that old handles stay valid.
    static std::vector<std::unique_ptr<std::shared_mutex>> locks;
    locks.push_back(std::make_unique<std::shared_mutex>());
    *out = locks.back().get();
    return 0;
}

extern "C" int th_rwlock_rdlock(th_rwlock_t l) {
    if (l == nullptr) return -1;
    // A scripted failure returns without taking or counting the lock, so the caller must not
    // unlock after it. The write lock behaves the same way.
    if (const int r = state().rdlock_result.load(); r != 0) return r;
    static_cast<std::shared_mutex *>(l)->lock_shared();
    state().rdlocks++;
    return 0;
}

extern "C" int th_rwlock_rdunlock(th_rwlock_t l) {
    if (l == nullptr) return -1;
    state().rdunlocks++;
    static_cast<std::shared_mutex *>(l)->unlock_shared();
    // The scripted result is returned only after the lock has been released.
    return state().rdunlock_result.load();
}

extern "C" int th_rwlock_wrlock(th_rwlock_t l) {
    if (l == nullptr) return -1;
    if (const int r = state().wrlock_result.load(); r != 0) return r;
    static_cast<std::shared_mutex *>(l)->lock();
    state().wrlocks++;
    return 0;
}

// A scripted failure still releases the lock, so that a test goes on with a usable one.
extern "C" int th_rwlock_wrunlock(th_rwlock_t l) {
    if (l == nullptr) return -1;
    state().wrunlocks++;
    static_cast<std::shared_mutex *>(l)->unlock();
    return state().wrunlock_result.load();
}

extern "C" uint64_t atomic_add_and_fetch_ptr(volatile uint64_t *p, uint64_t v) {
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}

// The Nth creation fails when scripted; a creator handed a foreign context is counted.
static bool create2_admits(void *ctx) {
    // Counts a foreign context even when the creation is also scripted to fail. Calls are numbered
    // from 1, so a failing_create2 of 0 matches none.
    std::lock_guard<std::mutex> lock(state().mu);
    State &s = state();
    if (ctx != &dbl::alloc_ctx_token) s.create2_foreign_ctx++;
    return ++s.create2_calls != s.failing_create2;
}

static cJSON *with_ctx(cJSON *item, void *ctx) {
    // Overwrites the context node_malloc put there. The item must come from an allocator that
    // leaves this room behind the node, as both installed hooks do.
    if (item != nullptr) memcpy(reinterpret_cast<char *>(item) + sizeof(cJSON), &ctx, sizeof ctx);
    return item;
}

extern "C" cJSON *cJSON_CreateString2(const char *string, void *ctx) {
    // The admission check comes first, so a null string still uses up a call number.
    if (!create2_admits(ctx) || string == nullptr) return nullptr;
    return with_ctx(cJSON_CreateString(string), ctx);
}
extern "C" cJSON *cJSON_CreateNumber2(double number, void *ctx) {
    if (!create2_admits(ctx)) return nullptr;
    return with_ctx(cJSON_CreateNumber(number), ctx);
}

// ---- event loop -------------------------------------------------------------------------------------------

extern "C" int ky_ev_create_isolated_thread(void **handle, void *security, size_t stack_size, ky_thread_fn fn,
                                            void *arg, uint32_t flags, uint32_t *thread_id) {
    (void)security;
    (void)stack_size;
    (void)flags;
    // The script is copied under the lock and acted on after it, because on_create may run the
    // thread function, whose logging takes the same lock.
    dbl::ThreadScript script;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        state().create_thread_calls++;
        state().thread_fn = fn;
        state().thread_arg = arg;
        script = state().thread;
    }
    // Whether a handle is stored is scripted apart from the result, so a test can combine success
    // with no handle or failure with one. The value is only a non-null marker and must not be
    // dereferenced.
    if (script.store_handle) *handle = reinterpret_cast<void *>(uintptr_t{0x5eed});
    if (thread_id != nullptr) *thread_id = 7;
    // No thread is started here: unless on_create runs it, the function is merely recorded for the
    // test to call.
    if (script.on_create) script.on_create(fn, arg);
    return script.result;
}

// Shared by both kinds of timer. Each attempt is recorded and numbered from 1, including those
// scripted to fail. It takes no lock, so timers have to be armed and pumped from one thread at a
// time.
static ky_timer_t *arm(uint64_t first, uint64_t period, ky_timer_cb cb, void *data) {
    State &s = state();
    s.timer_calls.push_back(dbl::TimerCall{first, period, cb, data});
    dbl::timer_arms++;
    if (std::find(s.failing_timer_arms.begin(), s.failing_timer_arms.end(), dbl::timer_arms) !=
        s.failing_timer_arms.end())
        return nullptr;
    auto t = std::make_unique<dbl::Timer>();
    t->pub.data = data;
    t->due = s.now_ms + first;
    t->period = period;
    t->seq = dbl::timer_seq++;
    t->cb = cb;
    t->closed = false;
    // Taken before the move: only the owning pointer moves into the list, the timer stays where it
    // is.
    ky_timer_t *pub = &t->pub;
    dbl::timers().push_back(std::move(t));
    return pub;
}

extern "C" ky_timer_t *ky_timer_start(uint64_t delay_ms, ky_timer_cb cb, void *data) {
    return arm(delay_ms, 0, cb, data);
}

extern "C" ky_timer_t *ky_timerplus_start(uint64_t first_ms, uint64_t period_ms, ky_timer_cb cb, void *data) {
    return arm(first_ms, period_ms, cb, data);
}

// Marks the timer closed without freeing it. A second close, or closing a one-shot that has
// already fired, returns -1.
extern "C" int ky_timerplus_close(ky_timer_t *timer) {
    for (auto &t : dbl::timers())
        if (&t->pub == timer && !t->closed) {
            t->closed = true;
            return 0;
        }
    return -1;
}

extern "C" int ky_ev_loop_nowait(int nowait) {
    (void)nowait;
    state().nowait_calls++;
    return 0;
}

// Fires, in (due, arming) order, the timers due at the start of the pump.
extern "C" int ky_event_loop_once(void) {
    // Works without the state lock, since the callbacks it runs may take it.
    State &s = state();
    s.pumps++;
    // Collected before any callback runs, so a timer armed by a callback waits for the next pump
    // even with a delay of 0, and growing the list cannot disturb the loop.
    std::vector<dbl::Timer *> due;
    for (auto &t : dbl::timers())
        if (!t->closed && t->due <= s.now_ms) due.push_back(t.get());
    std::sort(due.begin(), due.end(), [](const dbl::Timer *a, const dbl::Timer *b) {
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    for (dbl::Timer *t : due) {
        // An earlier callback in this pump may have closed this one. It is still included in the
        // returned count.
        if (t->closed) continue;
        if (t->period == 0) {
            // Closed before its callback runs, so a callback that closes its own one-shot timer
            // gets -1.
            t->closed = true;
        } else {
            // Missed periods collapse into one firing. Due at 1000 with period 100, a pump at 1000
            // sets the next to 1100, while a pump at 1450 sets it to 1451, which is past the
            // current time and so not due again until the clock moves.
            t->due = std::max(t->due + t->period, s.now_ms + 1);
        }
        t->cb(&t->pub);
    }
    // Closed timers are kept until reset, so that a late close of a fired one-shot timer stays detectable.
    return static_cast<int>(due.size());
}

// ---- IPC -------------------------------------------------------------------------------------------------

extern "C" int reg_ipc_handler(const char *name, const ipc_handler_ops *ops) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().reg_ipc_names.push_back(name);
    // The operations are copied so that a test can call the handlers later; the pointer must not
    // be null.
    state().reg_ipc_ops = *ops;
    return state().reg_ipc_result;
}

extern "C" int get_wyr_status(void) {
    return state().wyr_status.load();
}
extern "C" int set_wyr_status(int status) {
    state().wyr_status.store(status);
    return 0;
}

extern "C" int status_output(const char *module, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = dbl::vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(state().mu);
    state().status_outputs.push_back(dbl::StatusOutput{module != nullptr ? module : "", std::move(text)});
    return 0;
}

extern "C" int wyr_ipc_response(void *req, uint64_t req_id, uint32_t req_kind, int code, const char *text,
                                uint32_t len) {
    std::lock_guard<std::mutex> lock(state().mu);
    State &s = state();
    // The last field is the number of status outputs so far, which lets a test tell what was
    // output before the response. Null text is recorded as empty whatever the length says.
    s.responses.push_back(dbl::IpcResponse{req, req_id, req_kind, code,
                                           text != nullptr ? std::string(text, len) : std::string(),
                                           s.status_outputs.size()});
    return s.response_result;
}

extern "C" uint32_t wyr_get_hostid(void) {
    return state().host_id;
}

// ---- asset library
// -----------------------------------------------------------------------------------------

extern "C" int initialize_asset_mutex(void) {
    return state().asset_mutex_result;
}

extern "C" int get_assetinfo(int32_t type, cJSON **out, const char *option, int32_t time_limit, int32_t five,
                             asset_progress_fn progress) {
    // Types with no script succeed with an empty object.
    int result = 0;
    std::string doc = "{}";
    bool on_failure = false;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        state().asset_calls.push_back(dbl::AssetCall{
            type, out != nullptr, option != nullptr ? option : "<null>", time_limit, five, progress});
        auto r = state().asset_results.find(type);
        if (r != state().asset_results.end()) result = r->second;
        auto d = state().asset_documents.find(type);
        if (d != state().asset_documents.end()) doc = d->second;
        on_failure = state().asset_document_on_failure;
    }
    // Runs with the lock released and also when the call is going to fail.
    if (progress != nullptr) progress();
    // The parsed tree passes to the caller, who has to delete it. On failure the output stays
    // untouched unless the script asks for a document there too. Parsing allocates through the
    // installed hooks, so it counts towards fail_cjson_alloc.
    if (out != nullptr && (result == 0 || on_failure)) *out = cJSON_Parse(doc.c_str());
    return result;
}

extern "C" uint32_t get_upload_asset_flag(void) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(state().mu);
        hook = state().on_upload_flag;
    }
    // Runs unlocked and before the flag is read, so a hook that changes the flag affects this very
    // call.
    if (hook) hook();
    return state().upload_flag;
}

extern "C" int get_asset_task_list(asset_task **out) {
    // Hands out the scripted pointer itself, not a copy. After a reset it is null, and the call
    // still returns 0.
    if (out == nullptr) return -1;
    *out = state().task_table;
    return 0;
}
