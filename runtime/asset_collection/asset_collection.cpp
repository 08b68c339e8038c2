/* The asset collection library: the C entries the plug-in imports, the task table it reads in place, the
 * settings file that requests uploads and marks tasks due, and the choice of the source that documents come
 * from. Every entry may be called from any thread at any time, also before initialize_asset_mutex. */
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "ac_internal.h"
#include "asset_collection_runtime.h"
#include "asset_source.h"
#include "file_os.h"
#include "live/live_source.h"
#include "settings.h"
#include "settings_file.h"
#include "utf8_text.h"
#include "watch.h"
#include "wyr_runtime.h"

#if !defined(__GNUC__)
#error "the task table is written with the GCC/Clang __atomic builtins"
#endif

static_assert(sizeof(asset_task) == 24, "asset_task is read by the plug-in at fixed offsets");
static_assert(offsetof(asset_task, type) == 0, "asset type at byte 0");
static_assert(offsetof(asset_task, pending) == 8, "pending flag at byte 8");

namespace asset_collection {
namespace {

/* ---- module state ------------------------------------------------------------------------------------
 * The task table is handed out by get_asset_task_list and read in place, without a lock, by the plug-in's
 * worker; the library writes its flags and stamps with atomic stores only, from whichever thread polls the
 * settings or runs a due task. The other state is behind its own mutex. It is allocated once and never
 * released, so that calls from other plug-ins' threads while the process exits find it intact. */

asset_task g_tasks[ASSET_TASK_COUNT] = {
    {E_HOST_INFO, 0, 0, 0, 0},
    {E_HOST_STATUS, 0, 0, 0, 0},
    {E_HOST_PROCESS, 0, 0, 0, 0},
    {E_HOST_USER, 0, 0, 0, 0},
    {E_HOST_PORT_LISTENING, 0, 0, 0, 0},
    {E_HOST_CRON, 0, 0, 0, 0},
    {E_HOST_SOFTWARE, 0, 0, 0, 0},
    {E_HOST_DATABASE, 0, 0, 0, 0},
    {E_HOST_WEB_SERVICE, 0, 0, 0, 0},
    {E_HOST_WEB_SITE, 0, 0, 0, 0},
    {E_HOST_WEB_FRAME, 0, 0, 0, 0},
    {E_HOST_WEB_APP, 0, 0, 0, 0},
    {E_HOST_IP, 0, 0, 0, 0},
    {E_IP_LIST, 0, 0, 0, 0},
    {E_PROC_TYPE, 0, 0, 0, 0},
};

// The last collection of each asset type that returned a document or its lack (get_assetinfo with an
// output location), for the agent's health answer: written at the end of each such call.
struct LastRuns {
    std::mutex mu;
    asset_collection_run runs[ASSET_TYPE_COUNT] = {};
};

LastRuns &last_runs() {
    static LastRuns *const runs = new LastRuns();
    return *runs;
}

void note_run(int32_t type, int rc, CollectLevel level, int64_t started_ms) {
    if (type <= E_HOST_ALL || type >= ASSET_TYPE_COUNT) return;
    using namespace std::chrono;
    asset_collection_run r{};
    r.type = type;
    r.result = rc;
    r.simple = level == CollectLevel::kSimple ? 1 : 0;
    r.finished_wall_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    r.duration_ms = now_ms() - started_ms;
    LastRuns &l = last_runs();
    std::lock_guard<std::mutex> g(l.mu);
    l.runs[type] = r;
}

std::atomic<int64_t (*)()> g_clock{nullptr};  // null: the steady clock

struct SourceState {
    std::mutex mutex;
    std::shared_ptr<const AssetSource> chosen;  // null: the live host
};

constexpr int64_t kSettingsPauseMs = 500;

struct SettingsState {
    std::mutex mutex;
    bool looked = false;       // the file was looked at once at least
    int64_t last_look_ms = 0;  // clock of that look
    bool known = false;        // path/present/status describe the last change seen
    std::filesystem::path path;
    bool present = false;
    FileStatus status;
    bool read_failed = false;  // the version seen could not be read: it is read again at the next look
    std::string trouble;       // the last problem logged, so that it is logged once
    uint32_t unread_mask = 0;
};

SourceState &sources() {
    static SourceState *state = new SourceState;
    return *state;
}

SettingsState &settings() {
    static SettingsState *state = new SettingsState;
    return *state;
}

// The agent's paths are UTF-8 texts: they go through u8path and come back through u8string, since on
// Windows a plain char text would be taken for the ANSI code page.
bool agent_root(std::filesystem::path *out) {
    char buf[4096];
    if (wyr_get_agent_root(buf, sizeof buf) != 0) return false;
    *out = std::filesystem::u8path(buf);
    return true;
}

/* ---- settings ---------------------------------------------------------------------------------------- */

// Logs `what` unless it is the problem logged last; a new change of the file starts afresh.
void note_trouble(SettingsState &s, const std::string &what) {
    if (s.trouble == what) return;
    s.trouble = what;
    WYR_LOG(LOG_ERR, "%s", what.c_str());
}

// Reads and applies the settings file after a change. False when it cannot be read for now (another
// program holding it without sharing, say): the change is then not lost but read at a later look. Caller
// holds s.mutex.
bool apply_settings(SettingsState &s) {
    const std::string shown = s.path.u8string();
    std::string text;
    nox::FileId id;
    const nox_settings::Opened r = nox_settings::read_settings_file(
        s.path.parent_path().parent_path().u8string(), shown, kMaxSettingsBytes, &text, &id);
    if (r == nox_settings::Opened::kMissing) {  // gone again: the defaults hold
        watch_configure(WatchSettings());
        return true;
    }
    if (r == nox_settings::Opened::kFailed || r == nox_settings::Opened::kNotRegular ||
        r == nox_settings::Opened::kUnreadable) {
        note_trouble(s, "settings file " + shown + " cannot be read: " +
                            (r == nox_settings::Opened::kNotRegular ? "not a regular file" : "read error"));
        return false;
    }
    // What was read (or refused) is the version seen.
    s.status.regular = id.regular;
    s.status.size = id.size;
    s.status.device = id.device;
    s.status.inode = id.inode;
    s.status.mtime_ns = id.mtime_ns;
    if (r == nox_settings::Opened::kOutsideRoot) {
        note_trouble(s, "settings file " + shown + " " + nox_settings::opened_text(r));
        watch_configure(WatchSettings());
        return true;
    }
    if (r == nox_settings::Opened::kTooLarge) {
        WYR_LOG(LOG_ERR, "settings file %s ignored: larger than 64 KiB", shown.c_str());
        watch_configure(WatchSettings());
        return true;
    }

    const SettingsValues v = parse_settings(text, shown);
    s.unread_mask |= v.upload_mask;
    watch_configure(v.watch);
    for (int32_t type = 1; type < ASSET_TYPE_COUNT; ++type) {
        if ((v.pending_types & (1u << type)) != 0)
            __atomic_store_n(&g_tasks[type - 1].pending, 1, __ATOMIC_RELEASE);
    }
    WYR_LOG(LOG_INFO, "settings file %s applied: upload_mask 0x%x, pending tasks 0x%x", shown.c_str(),
            v.upload_mask, v.pending_types);
    return true;
}

// Looks at the settings file, at most once per kSettingsPauseMs; a change is one new request.
void poll_settings() {
    SettingsState &s = settings();
    const int64_t now = now_ms();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A clock that went back (a test replacing it) counts as a pause that has passed.
    if (s.looked && now >= s.last_look_ms && now - s.last_look_ms < kSettingsPauseMs) return;
    s.looked = true;
    s.last_look_ms = now;

    std::filesystem::path root;
    if (!agent_root(&root)) {
        note_trouble(s, "settings file not looked at: the agent root is not known");
        return;
    }
    const std::filesystem::path path = root / "etc" / "asset_collection.conf";
    FileStatus st;
    std::string why;
    const FileResult r = stat_file(path, &st, &why);
    if (r == FileResult::kFailed) {
        note_trouble(s, "settings file " + path.u8string() + " cannot be looked at: " + why);
        return;
    }
    const bool present = r == FileResult::kOk;
    const bool same = s.known && s.path == path && s.present == present && (!present || s.status == st);
    if (same && !s.read_failed) return;

    s.known = true;
    s.path = path;
    s.present = present;
    s.status = st;
    if (!same) s.trouble.clear();  // a retry of the same version logs its problem once only
    if (!present) watch_configure(WatchSettings());
    s.read_failed = present && !apply_settings(s);
}

uint32_t take_upload_mask() {
    SettingsState &s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint32_t mask = s.unread_mask;
    s.unread_mask = 0;
    return mask;
}

/* ---- collection -------------------------------------------------------------------------------------- */

// Whether documents come from the live host: only then are its sources watched.
bool live_source_chosen() {
    SourceState &s = sources();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.chosen;
}

std::shared_ptr<const AssetSource> current_source() {
    {
        SourceState &s = sources();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.chosen) return s.chosen;
    }
    static const std::shared_ptr<const AssetSource> *live =
        new std::shared_ptr<const AssetSource>(make_live_source());
    return *live;
}

bool kept_in_simple_level(const char *name) {
    static const char *const kKept[] = {"pid", "ppid", "name", "process_path"};
    if (name == nullptr) return false;
    for (const char *k : kKept) {
        if (std::strcmp(name, k) == 0) return true;
    }
    return false;
}

// Walks the document's "list": cuts the reduced process inventory, reports progress once per hundred
// entries and gives up when the time limit passes, unless the source has already marked the list as cut
// short ("truncated"): that list is what the time allowed, and it is kept. A reduced document says so in
// "collection_level" (a reader comparing inventories keeps it apart from the whole ones); whatever such a
// member the source brought gives way to the library's.
int finish_document(cJSON *doc, int32_t type, CollectLevel level, CollectContext &ctx) {
    cJSON *list = cJSON_GetObjectItemCaseSensitive(doc, "list");
    if (!cJSON_IsArray(list)) return 0;
    const bool cut_short = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, "truncated"));
    const bool reduce = level == CollectLevel::kSimple && type == E_HOST_PROCESS;
    if (reduce) {
        cJSON_DeleteItemFromObjectCaseSensitive(doc, "collection_level");
        if (cJSON_AddStringToObject(doc, "collection_level", "simple") == nullptr) return -1;
    }
    size_t count = 0;
    for (cJSON *entry = list->child; entry != nullptr; entry = entry->next) {
        if (reduce && cJSON_IsObject(entry)) {
            for (cJSON *member = entry->child; member != nullptr;) {
                cJSON *next = member->next;
                if (!kept_in_simple_level(member->string))
                    cJSON_Delete(cJSON_DetachItemViaPointer(entry, member));
                member = next;
            }
        }
        if (++count % 100 == 0) {
            ctx.progress();
            if (!cut_short && ctx.expired()) return -1;
        }
    }
    return 0;
}

int collect(int32_t type, cJSON **out, const char *option, int32_t time_limit, asset_progress_fn progress) {
    const char *name = type_name(type);
    CollectContext ctx(name != nullptr ? name : "?", progress, time_limit);
    ctx.progress();  // every call reports at least once, whatever it finds
    if (name == nullptr || type == E_HOST_ALL) {
        WYR_LOG(LOG_ERR, "get_assetinfo: %d is not an asset type the library collects", type);
        return -1;
    }
    CollectLevel level = CollectLevel::kFull;
    if (option != nullptr) {
        if (std::strcmp(option, "simple_level") != 0) {
            std::string shown;  // bounded: the text is the caller's
            for (const char *p = option; *p != '\0' && shown.size() < 64; ++p) shown += *p;
            WYR_LOG(LOG_ERR, "get_assetinfo %s: unknown option \"%s\"", name, shown.c_str());
            return -1;
        }
        level = CollectLevel::kSimple;
    }

    poll_settings();
    asset_task &task = g_tasks[type - 1];
    // Claimed before collecting, so that a request arriving meanwhile makes the task due again.
    const bool due = out == nullptr && __atomic_exchange_n(&task.pending, 0, __ATOMIC_ACQ_REL) != 0;

    // A change of a watched type seen before this collection is in its document: the change's flag goes.
    const bool watched = out != nullptr && (kWatchableTypes & type_bit(type)) != 0;
    if (watched) watch_poll(live_source_chosen(), false);
    const int64_t started_ms = now_ms();

    int rc = -1;
    cJSON *doc = nullptr;
    if (const std::shared_ptr<const AssetSource> source = current_source()) {
        rc = source->collect(type, level, ctx, &doc);
        if (rc == 0) rc = finish_document(doc, type, level, ctx);
        if (rc == 0) {
            // Host data is bytes: whatever is not UTF-8 is repaired here, once, for every source.
            const size_t repaired = make_document_utf8(doc);
            if (repaired > 0) {
                WYR_LOG(LOG_DEBUG, "get_assetinfo %s: %s texts were not UTF-8; their bad bytes read U+FFFD",
                        name, std::to_string(repaired).c_str());
            }
        }
    }
    if (due) __atomic_store_n(&task.last_run, static_cast<int64_t>(std::time(nullptr)), __ATOMIC_RELEASE);
    if (out != nullptr) note_run(type, rc, level, started_ms);
    if (watched && rc == 0) watch_collected(type, started_ms);

    if (rc != 0 || out == nullptr) {
        cJSON_Delete(doc);
    } else {
        *out = doc;
    }
    return rc;
}

}  // namespace

/* ---- shared pieces (ac_internal.h) -------------------------------------------------------------------- */

// The names of asset_collection.h; the file names of the fixture documents are these names.
const char *type_name(int32_t type) {
    return asset_type_name(type);
}

int32_t type_from_name(std::string_view name) {
    for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
        if (name == asset_type_name(type)) return type;
    }
    return -1;
}

int64_t now_ms() {
    if (int64_t(*clock)() = g_clock.load(std::memory_order_acquire)) return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

CollectContext::CollectContext(const char *name, asset_progress_fn on_progress, int32_t time_limit_s)
    : type_name_(name),
      progress_(on_progress),
      time_limit_s_(time_limit_s),
      deadline_ms_(time_limit_s > 0 ? now_ms() + static_cast<int64_t>(time_limit_s) * 1000 : 0) {}

bool CollectContext::expired() {
    if (time_limit_s_ <= 0) return false;
    if (reported_) return true;
    if (now_ms() < deadline_ms_) return false;
    reported_ = true;
    WYR_LOG(LOG_ERR, "get_assetinfo %s: gave up, the time limit of %d s has passed", type_name_,
            time_limit_s_);
    return true;
}

}  // namespace asset_collection

/* ---- the C entries ----------------------------------------------------------------------------------- */

using namespace asset_collection;

extern "C" {

int initialize_asset_mutex(void) {
    try {
        static std::once_flag once;
        std::call_once(once, [] {
            // The locks live in state that is made on first use; making it here keeps that off later paths.
            (void)sources();
            (void)settings();
            WYR_LOG(LOG_INFO, "asset collection library ready");
        });
        return 0;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "initialize_asset_mutex failed: %s", e.what());
        return -1;
    }
}

int get_assetinfo(int32_t type, cJSON **out, const char *option, int32_t time_limit, int32_t five,
                  asset_progress_fn progress) {
    (void)five;  // always 5; it has no meaning for this library
    try {
        return collect(type, out, option, time_limit, progress);
    } catch (const std::bad_alloc &) {
        WYR_LOG(LOG_ERR, "get_assetinfo %d failed: out of memory", type);
        return -1;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "get_assetinfo %d failed: %s", type, e.what());
        return -1;
    }
}

uint32_t get_upload_asset_flag(void) {
    try {
        poll_settings();
        const uint32_t requested = take_upload_mask();
        return requested | watch_take(live_source_chosen());
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "get_upload_asset_flag failed: %s", e.what());
        return 0;
    }
}

int get_asset_task_list(asset_task **out) {
    if (out == nullptr) return -1;
    try {
        poll_settings();
        watch_poll(live_source_chosen(), true);
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "get_asset_task_list: settings or watches not looked at: %s", e.what());
    }
    *out = g_tasks;
    return 0;
}

int asset_collection_last_runs(asset_collection_run *out, int cap) {
    if (out == nullptr || cap <= 0) return 0;
    try {
        LastRuns &l = last_runs();
        std::lock_guard<std::mutex> g(l.mu);
        int n = 0;
        for (int32_t type = E_HOST_INFO; type < ASSET_TYPE_COUNT && n < cap; ++type) {
            if (l.runs[type].finished_wall_ms != 0) out[n++] = l.runs[type];
        }
        return n;
    } catch (const std::exception &) {
        return 0;
    }
}

int asset_collection_set_source(const char *fixture_dir) {
    try {
        std::shared_ptr<const AssetSource> chosen;
        if (fixture_dir != nullptr) {
            std::error_code ec;
            const std::filesystem::path given = std::filesystem::u8path(fixture_dir);
            if (!std::filesystem::is_directory(given, ec)) {
                WYR_LOG(LOG_ERR, "asset fixture folder %s does not exist", fixture_dir);
                return -1;
            }
            std::filesystem::path dir = std::filesystem::absolute(given, ec);
            if (ec) {
                WYR_LOG(LOG_ERR, "asset fixture folder %s cannot be made absolute: %s", fixture_dir,
                        ec.message().c_str());
                return -1;
            }
            chosen = make_fixture_source(dir.lexically_normal());
        }
        SourceState &s = sources();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.chosen = std::move(chosen);
        return 0;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "asset_collection_set_source failed: %s", e.what());
        return -1;
    }
}

int asset_collection_set_host_root(const char *dir) {
    try {
        std::string root;  // "" is the real "/"
        if (dir != nullptr) {
            std::error_code ec;
            const std::filesystem::path given = std::filesystem::u8path(dir);
            if (!std::filesystem::is_directory(given, ec)) {
                WYR_LOG(LOG_ERR, "host root %s is not a folder", dir);
                return -1;
            }
            // Resolved once, so that the collectors' check that a path stays inside compares like with like.
            const std::filesystem::path real = std::filesystem::canonical(given, ec);
            if (ec) {
                WYR_LOG(LOG_ERR, "host root %s cannot be resolved: %s", dir, ec.message().c_str());
                return -1;
            }
            root = real.u8string();
            if (real == real.root_path()) root.clear();
        }
        set_host_root(std::move(root));
        return 0;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "asset_collection_set_host_root failed: %s", e.what());
        return -1;
    }
}

void asset_collection_set_clock(int64_t (*now)(void)) {
    g_clock.store(now, std::memory_order_release);
}

int asset_collection_check_settings(const char *text, size_t size, asset_settings_problem_fn problem,
                                    void *context) {
    if (text == nullptr || problem == nullptr) return -1;
    try {
        int count = 0;
        (void)parse_settings(std::string_view(text, size), [&](const SettingsProblem &p) {
            static_assert(
                static_cast<int>(SettingsProblem::kNotKeyValue) ==
                        static_cast<int>(ASSET_SETTINGS_NOT_KEY_VALUE) &&
                    static_cast<int>(SettingsProblem::kUnknownKey) ==
                        static_cast<int>(ASSET_SETTINGS_UNKNOWN_KEY) &&
                    static_cast<int>(SettingsProblem::kBadValue) ==
                        static_cast<int>(ASSET_SETTINGS_BAD_VALUE) &&
                    static_cast<int>(SettingsProblem::kBadName) == static_cast<int>(ASSET_SETTINGS_BAD_NAME),
                "the problem kinds are the header's");
            ++count;
            problem(context, p.line, static_cast<int>(p.kind), p.key.c_str(), p.what.c_str());
        });
        return count;
    } catch (const std::exception &e) {
        WYR_LOG(LOG_ERR, "asset_collection_check_settings failed: %s", e.what());
        return -1;
    }
}

}  // extern "C"
