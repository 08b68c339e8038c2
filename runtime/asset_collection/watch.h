/* Change-driven collection: the library watches what some asset types are read from and raises that type's
 * upload flag once its source has changed and then been quiet for a while, so that the plug-in's minute tick
 * collects and uploads it. No thread of its own: the watches are looked at, without blocking, whenever the
 * plug-in calls get_upload_asset_flag or get_asset_task_list. The OS side (what is watched and how) is one
 * WatchBackend per OS (live/watch_linux.cpp, live/watch_windows.cpp). */
#ifndef AC_WATCH_H
#define AC_WATCH_H

#include <cstdint>
#include <memory>
#include <string>

#include "asset_collection.h"

namespace asset_collection {

constexpr uint32_t type_bit(int32_t type) {
    return 1u << type;
}

// The types that can be watched on some OS; watch_types names a subset of these.
constexpr uint32_t kWatchableTypes = type_bit(E_HOST_USER) | type_bit(E_HOST_PORT_LISTENING) |
                                     type_bit(E_HOST_SOFTWARE) | type_bit(E_HOST_DATABASE) |
                                     type_bit(E_HOST_WEB_SERVICE) | type_bit(E_HOST_WEB_SITE);

// A type is flagged once its source has been quiet this long after a change.
constexpr int64_t kWatchQuietMs = 10000;
// Sources checked by a fingerprint (listening sockets; Windows: accounts) are looked at no more often than
// this, so that each minute tick of the plug-in takes one look and a tick that comes early takes none.
constexpr int64_t kFingerprintPauseMs = 50000;
// Paths that were not there (or could not be watched) are tried again this often.
constexpr int64_t kWatchRetryMs = 50000;

struct WatchSettings {
    bool on = true;
    uint32_t types = kWatchableTypes;  // within kWatchableTypes
};

// The OS side. Every call comes with the core's lock held, from whichever thread calls the library.
class WatchBackend {
  public:
    virtual ~WatchBackend() = default;
    // (Re)sets the watches of `types` on the host under `root` ("" the real root), keeping those that stand.
    // Logs, once per state, a source that cannot be watched and why. Answers the types a source of which is
    // watched now that was not before (a path that appeared): those changed. The first call answers 0.
    virtual uint32_t arm(const std::string &root, uint32_t types) = 0;
    // Whether some source was missing or could not be watched at the last arm, so that arm is worth
    // calling again later.
    virtual bool incomplete() const = 0;
    // The types whose sources were seen changing since the last call. Never blocks. For each such type,
    // age_ms[type] is how long ago (wall clock) the newest change happened as its sources' modification
    // times show, 0 when they do not tell: the change may have come well before this look, and its quiet
    // period is counted from when it happened.
    virtual uint32_t drain(int64_t age_ms[ASSET_TYPE_COUNT]) = 0;
    // The types this OS checks through a fingerprint rather than through notifications.
    virtual uint32_t fingerprinted() const = 0;
    // A digest of the type's source as it is now; false when it cannot be taken.
    virtual bool fingerprint(int32_t type, const std::string &root, uint64_t *out) = 0;
    // False while the type's source is known to be in the middle of a change (a package manager holding
    // its lock), so that the change is not taken as settled yet.
    virtual bool settled(int32_t type, const std::string &root) = 0;
};

// The backend of this OS.
std::unique_ptr<WatchBackend> make_watch_backend();

// The settings file's watch keys, as it was last applied (defaults when there is none).
void watch_configure(const WatchSettings &settings);

// Looks at the watches: `live` says whether documents come from the live host (with a fixture folder
// nothing is watched). Answers the types flagged since the last call and clears them.
uint32_t watch_take(bool live);
// Looks at the watches without handing out what is flagged; with `may_arm` false only at watches that are
// set already (get_assetinfo: a collection alone, a test's say, sets no watch on the files it reads).
void watch_poll(bool live, bool may_arm);
// A whole document of `type` was collected, from a start at `started_ms` of the library's clock: a change
// seen before that start is in it, so its flag (raised or not yet) is dropped.
void watch_collected(int32_t type, int64_t started_ms);

// FNV-1a, for the fingerprints.
inline uint64_t fingerprint_mix(uint64_t h, const std::string &text) {
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= 0xff;  // ends the text, so that "ab"+"c" and "a"+"bc" differ
    return h * 1099511628211ull;
}
constexpr uint64_t kFingerprintSeed = 14695981039346656037ull;

}  // namespace asset_collection

#endif
