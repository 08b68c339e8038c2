/* The rpm package database, read through the host's own librpm, which is loaded when a database is there
 * to read: a host without librpm (most Debian hosts) loses nothing, and the library has no link-time need of
 * it. librpm keeps its configuration in process-wide state, so one reading at a time holds a lock. */
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdint>
#include <mutex>

#include "linux_host.h"

namespace asset_collection {
namespace live {
namespace {

// The few entries of librpm's C interface that are read here, with the values of its tags (stable since
// rpm 4.0: rpmtag.h).
constexpr int kTagName = 1000, kTagVersion = 1001, kTagRelease = 1002, kTagEpoch = 1003,
              kTagInstallTime = 1008, kTagSize = 1009, kTagVendor = 1011, kTagPackager = 1015,
              kTagArch = 1022;
constexpr int kDbiPackages = 0;        // RPMDBI_PACKAGES: every installed header
constexpr int kMacroCommandLine = -7;  // RMIL_CMDLINE

struct Librpm {
    bool loaded = false;
    bool configured = false;
    int (*read_config_files)(const char *, const char *) = nullptr;
    int (*push_macro)(void *, const char *, const char *, const char *, int) = nullptr;
    int (*pop_macro)(void *, const char *) = nullptr;
    void *(*ts_create)() = nullptr;
    void *(*ts_free)(void *) = nullptr;
    int (*ts_set_root_dir)(void *, const char *) = nullptr;
    int (*ts_open_db)(void *, int) = nullptr;
    void *(*ts_init_iterator)(void *, int, const void *, size_t) = nullptr;
    void *(*next_iterator)(void *) = nullptr;
    void *(*free_iterator)(void *) = nullptr;
    const char *(*get_string)(void *, int) = nullptr;
    uint64_t (*get_number)(void *, int) = nullptr;
};

template <typename Fn>
bool bind(void *lib, const char *name, Fn *fn) {
    *fn = reinterpret_cast<Fn>(dlsym(lib, name));
    return *fn != nullptr;
}

std::mutex g_rpm_lock;

// librpm, loaded once for the life of the process (it is never unloaded: its state outlives a reading).
// Null when the host has none; the reason is logged once.
Librpm *librpm() {
    static Librpm rpm;
    static bool tried = false;
    if (tried) return rpm.loaded ? &rpm : nullptr;
    tried = true;
    void *lib = nullptr;
    for (const char *name : {"librpm.so.10", "librpm.so.9", "librpm.so.8", "librpm.so"}) {
        lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) break;
    }
    if (lib == nullptr) {
        WYR_LOG(LOG_INFO, "rpm database: librpm cannot be loaded (%s); rpm packages are not listed",
                dlerror());
        return nullptr;
    }
    // rpmPushMacro and rpmPopMacro live in librpmio, which librpm brings with it.
    const bool ok =
        bind(lib, "rpmReadConfigFiles", &rpm.read_config_files) &&
        bind(lib, "rpmPushMacro", &rpm.push_macro) && bind(lib, "rpmPopMacro", &rpm.pop_macro) &&
        bind(lib, "rpmtsCreate", &rpm.ts_create) && bind(lib, "rpmtsFree", &rpm.ts_free) &&
        bind(lib, "rpmtsSetRootDir", &rpm.ts_set_root_dir) && bind(lib, "rpmtsOpenDB", &rpm.ts_open_db) &&
        bind(lib, "rpmtsInitIterator", &rpm.ts_init_iterator) &&
        bind(lib, "rpmdbNextIterator", &rpm.next_iterator) &&
        bind(lib, "rpmdbFreeIterator", &rpm.free_iterator) && bind(lib, "headerGetString", &rpm.get_string) &&
        bind(lib, "headerGetNumber", &rpm.get_number);
    if (!ok) {
        WYR_LOG(LOG_ERR, "rpm database: this librpm lacks %s; rpm packages are not listed",
                "an entry read here");
        return nullptr;
    }
    if (rpm.read_config_files(nullptr, nullptr) != 0) {
        WYR_LOG(LOG_ERR, "rpm database: librpm cannot read its configuration; rpm packages are not listed");
        return nullptr;
    }
    rpm.loaded = true;
    return &rpm;
}

std::string text_of(const Librpm &rpm, void *h, int tag) {
    const char *s = rpm.get_string(h, tag);
    return s != nullptr ? printable(s) : std::string();
}

}  // namespace

std::string rpm_database_path(const HostView &host) {
    // Newer systems keep the database under /usr/lib/sysimage (with /var/lib/rpm a link to it).
    for (const char *dir : {"/usr/lib/sysimage/rpm", "/var/lib/rpm"}) {
        for (const char *file : {"/rpmdb.sqlite", "/Packages", "/Packages.db"}) {
            if (host.is_file(std::string(dir) + file)) return dir;
        }
    }
    return std::string();
}

int read_rpm_packages(const HostView &host, const std::string &db_dir, Pacer &pace,
                      std::vector<RpmPackage> *out) {
    const std::lock_guard<std::mutex> hold(g_rpm_lock);
    Librpm *rpm = librpm();
    if (rpm == nullptr) return -2;
    // The database of the host root: the root given to librpm, the folder as its %_dbpath.
    const std::string root = host.is_real_root() ? std::string("/") : host.at("");
    if (rpm->push_macro(nullptr, "_dbpath", nullptr, db_dir.c_str(), kMacroCommandLine) != 0) return -2;
    void *ts = rpm->ts_create();
    int rc = 0;
    if (ts == nullptr || rpm->ts_set_root_dir(ts, root.c_str()) != 0 || rpm->ts_open_db(ts, O_RDONLY) != 0) {
        WYR_LOG(LOG_ERR, "rpm database %s cannot be opened", host.at(db_dir).c_str());
        rc = -1;
    } else if (void *mi = rpm->ts_init_iterator(ts, kDbiPackages, nullptr, 0)) {
        while (void *h = rpm->next_iterator(mi)) {
            if (!pace.step()) {
                rc = -3;
                break;
            }
            RpmPackage p;
            p.name = text_of(*rpm, h, kTagName);
            if (p.name.empty() || p.name == "gpg-pubkey") continue;  // the keys rpm trusts, not software
            const uint64_t epoch = rpm->get_number(h, kTagEpoch);
            p.version =
                (epoch != 0 ? std::to_string(epoch) + ":" : std::string()) + text_of(*rpm, h, kTagVersion);
            const std::string release = text_of(*rpm, h, kTagRelease);
            if (!release.empty()) p.version += "-" + release;
            p.architecture = text_of(*rpm, h, kTagArch);
            p.vendor = text_of(*rpm, h, kTagVendor);
            if (p.vendor.empty()) p.vendor = text_of(*rpm, h, kTagPackager);
            p.install_time = static_cast<int64_t>(rpm->get_number(h, kTagInstallTime));
            p.size_bytes = rpm->get_number(h, kTagSize);
            out->push_back(std::move(p));
        }
        rpm->free_iterator(mi);
    }
    if (ts != nullptr) rpm->ts_free(ts);
    rpm->pop_macro(nullptr, "_dbpath");
    return rc == -3 ? -1 : rc;
}

}  // namespace live
}  // namespace asset_collection
