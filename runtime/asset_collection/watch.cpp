/* The OS-independent part of change-driven collection (watch.h): per type, when its source last changed,
 * whether that change has settled, and the flags waiting to be handed to the plug-in. */
#include "watch.h"

#include <mutex>
#include <string>

#include "ac_internal.h"
#include "live/live_source.h"
#include "wyrbase.h"

namespace asset_collection {
namespace {

/* ---- module state ------------------------------------------------------------------------------------
 * Written and read by whichever thread calls get_upload_asset_flag, get_asset_task_list or get_assetinfo,
 * always under the one mutex; the backend is called under it too. Allocated once and never released, as
 * the library's other state. */
struct WatchState {
    std::mutex mutex;
    WatchSettings settings;
    std::unique_ptr<WatchBackend> backend;  // null while nothing is watched
    bool armed = false;
    std::string root;    // the host root armed for
    uint32_t types = 0;  // the types armed for
    int64_t last_arm_ms = 0;
    uint32_t dirty = 0;  // changed, not yet settled
    int64_t last_change_ms[ASSET_TYPE_COUNT] = {};
    uint32_t ready = 0;  // settled, not yet handed out; last_change_ms then holds when it was seen
    bool fingerprints_taken = false;
    int64_t last_fingerprint_ms = 0;
    uint32_t fingerprint_known = 0;
    uint64_t fingerprint[ASSET_TYPE_COUNT] = {};
};

WatchState &state() {
    static WatchState *s = new WatchState;
    return *s;
}

void disarm(WatchState &s) {
    s.backend.reset();
    s.armed = false;
    s.types = 0;
    s.dirty = 0;
    s.ready = 0;
    s.fingerprints_taken = false;
    s.fingerprint_known = 0;
}

// `age_ms` (null: every change just now) says how long before `now` each type's newest change happened.
void note_changes(WatchState &s, uint32_t changed, int64_t now, const int64_t *age_ms = nullptr) {
    changed &= s.types;
    for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
        if ((changed & type_bit(type)) == 0) continue;
        // A change that its sources show to be quiet for the whole period already (it came well before this
        // look) counts from when it happened; a more recent one from this look, so that it is quiet for the
        // whole period at least, whatever the two clocks make of a few milliseconds.
        const int64_t age = age_ms != nullptr && age_ms[type] >= kWatchQuietMs ? age_ms[type] : 0;
        const int64_t at = now - age;
        if ((s.dirty & type_bit(type)) == 0 || at > s.last_change_ms[type]) s.last_change_ms[type] = at;
        s.dirty |= type_bit(type);
    }
}

void take_fingerprints(WatchState &s, int64_t now) {
    // A clock that went back (a test replacing it) counts as a pause that has passed.
    if (s.fingerprints_taken && now >= s.last_fingerprint_ms &&
        now - s.last_fingerprint_ms < kFingerprintPauseMs)
        return;
    const uint32_t types = s.backend->fingerprinted() & s.types;
    for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
        if ((types & type_bit(type)) == 0) continue;
        uint64_t print = 0;
        if (!s.backend->fingerprint(type, s.root, &print)) continue;
        // The minute between two looks is the quiet period of these sources: a difference is flagged at once.
        if ((s.fingerprint_known & type_bit(type)) != 0 && s.fingerprint[type] != print) {
            s.ready |= type_bit(type);
            s.last_change_ms[type] = now;
        }
        s.fingerprint[type] = print;
        s.fingerprint_known |= type_bit(type);
    }
    s.fingerprints_taken = true;
    s.last_fingerprint_ms = now;
}

// `may_arm` false: only the watches set already are looked at, and only while they still stand for what is
// asked (the same host root and types); setting them is left to the plug-in's periodic calls.
void poll(WatchState &s, bool live, bool may_arm) {
    const uint32_t want = live && s.settings.on ? s.settings.types & kWatchableTypes : 0;
    if (want == 0) {
        if (s.armed && may_arm) disarm(s);
        return;
    }
    const int64_t now = now_ms();
    const std::string root = host_root();
    const bool current = s.armed && root == s.root && want == s.types;
    if (!current && !may_arm) return;
    if (!current) {
        // Another host or other types: what was seen of the old ones no longer stands.
        if (s.armed && root != s.root) disarm(s);
        if (!s.backend) s.backend = make_watch_backend();
        if (s.armed) {
            s.dirty &= want;
            s.ready &= want;
            s.fingerprint_known &= want;
        }
        const uint32_t appeared = s.backend->arm(root, want);
        // Only the types watched before can have changed: a type newly watched starts from what is there.
        const uint32_t before = s.armed ? s.types : 0;
        s.armed = true;
        s.root = root;
        s.types = want;
        s.last_arm_ms = now;
        note_changes(s, appeared & before, now);
    }
    int64_t ages[ASSET_TYPE_COUNT] = {};
    const uint32_t changed = s.backend->drain(ages);
    note_changes(s, changed, now, ages);
    if (s.backend->incomplete() && (now < s.last_arm_ms || now - s.last_arm_ms >= kWatchRetryMs)) {
        note_changes(s, s.backend->arm(root, want), now);
        s.last_arm_ms = now;
    }
    take_fingerprints(s, now);
    for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
        if ((s.dirty & type_bit(type)) == 0) continue;
        const int64_t since = s.last_change_ms[type];
        if (now >= since && now - since < kWatchQuietMs) continue;
        if (!s.backend->settled(type, root)) continue;
        s.dirty &= ~type_bit(type);
        s.ready |= type_bit(type);
    }
}

}  // namespace

void watch_configure(const WatchSettings &settings) {
    WatchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (settings.on != s.settings.on || settings.types != s.settings.types) {
        WYR_LOG(LOG_INFO, "asset watch %s, types 0x%x", settings.on ? "on" : "off", settings.types);
    }
    s.settings = settings;
}

uint32_t watch_take(bool live) {
    WatchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    poll(s, live, true);
    const uint32_t flags = s.ready;
    s.ready = 0;
    return flags;
}

void watch_poll(bool live, bool may_arm) {
    WatchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    poll(s, live, may_arm);
}

void watch_collected(int32_t type, int64_t started_ms) {
    if (type < 0 || type >= ASSET_TYPE_COUNT) return;
    WatchState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.armed) return;
    // A change that the collection may have missed (seen after it began) keeps its flag.
    if (s.last_change_ms[type] <= started_ms) {
        s.ready &= ~type_bit(type);
        s.dirty &= ~type_bit(type);
    }
}

}  // namespace asset_collection
