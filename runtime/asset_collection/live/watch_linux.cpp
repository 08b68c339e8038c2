/* The watches on Linux: inotify on the folders the watched types are read from (a file is watched through
 * its folder, so that a file replaced by rename, as useradd and dpkg write theirs, stays watched), and a
 * fingerprint of the listening sockets for HOST_PORT_LISTENING. The inotify descriptor is non-blocking and
 * read only when the library is called: there is no thread. */
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../watch.h"
#include "linux_host.h"

namespace asset_collection {
namespace {

enum class Kind {
    kFile,    // one file, watched through its folder
    kFolder,  // the folder's entries (all, or those named)
    kTree,    // a configuration folder and its subfolders
};

struct Source {
    uint32_t types;
    const char *path;
    Kind kind;
    const char *names;  // kFolder: the entries that count, blank-separated ("" all of them)
    uint32_t extra;     // inotify events beyond the usual ones
};

constexpr uint32_t kWeb = type_bit(E_HOST_WEB_SITE) | type_bit(E_HOST_WEB_SERVICE);
constexpr uint32_t kDb = type_bit(E_HOST_DATABASE);
constexpr uint32_t kSoftware = type_bit(E_HOST_SOFTWARE);
constexpr uint32_t kUser = type_bit(E_HOST_USER);

// What each type is read from (system_linux.cpp, host_files_linux.cpp, rpm_linux.cpp, services_linux.cpp,
// web_config.cpp). The rpm database is written in place (sqlite, Berkeley DB): its writes count, while its
// opens and closes, which a reader also makes, do not.
const Source kSources[] = {
    {kSoftware, "/var/lib/dpkg/status", Kind::kFile, "", 0},
    {kSoftware, "/var/lib/dpkg/info", Kind::kFolder, "", 0},
    {kSoftware, "/var/lib/rpm", Kind::kFolder, "rpmdb.sqlite Packages Packages.db", IN_MODIFY},
    {kSoftware, "/usr/lib/sysimage/rpm", Kind::kFolder, "rpmdb.sqlite Packages Packages.db", IN_MODIFY},
    {kUser, "/etc/passwd", Kind::kFile, "", 0},
    {kUser, "/etc/group", Kind::kFile, "", 0},
    {kUser, "/etc/shadow", Kind::kFile, "", 0},
    {kWeb, "/etc/nginx", Kind::kTree, "", 0},
    {kWeb, "/usr/local/nginx/conf", Kind::kTree, "", 0},
    {kWeb, "/etc/apache2", Kind::kTree, "", 0},
    {kWeb, "/etc/httpd", Kind::kTree, "", 0},
    {kWeb, "/etc/lighttpd", Kind::kTree, "", 0},
    {kWeb, "/etc/caddy", Kind::kTree, "", 0},
    {kDb, "/etc/mysql", Kind::kTree, "", 0},
    {kDb, "/etc/postgresql", Kind::kTree, "", 0},
    {kDb, "/etc/redis/redis.conf", Kind::kFile, "", 0},
    {kDb, "/etc/mongod.conf", Kind::kFile, "", 0},
    {kDb, "/etc/clickhouse-server/config.xml", Kind::kFile, "", 0},
    {kDb, "/etc/elasticsearch/elasticsearch.yml", Kind::kFile, "", 0},
    {kDb, "/etc/opensearch/opensearch.yml", Kind::kFile, "", 0},
    {kDb, "/etc/memcached.conf", Kind::kFile, "", 0},
};

// A folder's entries being written, replaced, added or removed; and the folder itself going away.
constexpr uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// A tree is followed this deep below its top, and this many folders of it at most.
constexpr int kTreeDepth = 4;
constexpr size_t kTreeFolders = 128;

// One reason to look at a folder's events.
struct Interest {
    uint32_t types;
    std::vector<std::string> names;  // empty: every entry
    bool tree = false;               // a new subfolder is to be watched too
};

struct Watched {
    std::string folder;  // the path under the root
    std::vector<Interest> interests;
};

std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::string word;
    for (const char *p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return out;
}

std::string type_list(uint32_t types) {
    std::string out;
    for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
        if ((types & type_bit(type)) == 0) continue;
        if (!out.empty()) out += ", ";
        out += type_name(type);
    }
    return out;
}

std::string watch_error(int err) {
    if (err == ENOSPC) return "the inotify watch limit is reached (fs.inotify.max_user_watches)";
    if (err == EMFILE) return "the inotify instance limit is reached (fs.inotify.max_user_instances)";
    return std::strerror(err);
}

class LinuxWatches final : public WatchBackend {
  public:
    ~LinuxWatches() override {
        if (fd_ >= 0) ::close(fd_);
    }

    uint32_t arm(const std::string &root, uint32_t types) override {
        root_ = root;
        types_ = types;
        std::vector<std::string> lines;   // what cannot be watched, this time
        std::vector<std::string> absent;  // what is not there (yet), this time
        incomplete_ = false;
        if (fd_ < 0 && (types & kInotifyTypes) != 0) {
            fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0) {
                incomplete_ = true;
                lines.push_back("asset watch: no inotify instance (" + watch_error(errno) + "); " +
                                type_list(types & kInotifyTypes) + " collected on their schedule only");
            }
        }
        std::map<std::string, Watched> wanted;  // folder under the root -> why
        std::map<std::string, uint32_t> extra;  // folder -> events beyond kFolderEvents
        uint32_t present = 0;                   // types with some source there
        if (fd_ >= 0) {
            for (const Source &src : kSources) {
                if ((src.types & types) == 0) continue;
                std::list<std::pair<std::string, Interest>> folders;
                const std::string path = root + src.path;
                if (src.kind == Kind::kFile) {
                    const size_t slash = path.rfind('/');
                    Interest in{src.types & types, {path.substr(slash + 1)}, false};
                    folders.emplace_back(path.substr(0, slash), std::move(in));
                } else if (src.kind == Kind::kFolder) {
                    folders.emplace_back(path, Interest{src.types & types, words(src.names), false});
                } else {
                    tree_folders(path, src.types & types, &folders, &lines);
                }
                for (auto &f : folders) {
                    if (!is_folder(f.first)) {
                        struct stat st;
                        if (::stat(f.first.c_str(), &st) == 0) {
                            lines.push_back(
                                "asset watch: " + host_path(f.first) + " cannot be watched (not a folder); " +
                                type_list(src.types & types) + " see its changes on their schedule only");
                        }
                        incomplete_ = true;
                        continue;
                    }
                    Watched &w = wanted[f.first];
                    w.folder = f.first;
                    w.interests.push_back(std::move(f.second));
                    extra[f.first] |= src.extra;
                }
            }
        }

        std::map<int, Watched> by_wd;
        for (auto &entry : wanted) {
            const int wd = ::inotify_add_watch(fd_, entry.first.c_str(),
                                               kFolderEvents | IN_ONLYDIR | extra[entry.first]);
            if (wd < 0) {
                const int err = errno;
                uint32_t types_here = 0;
                for (const Interest &in : entry.second.interests) types_here |= in.types;
                if (err != ENOENT) {  // gone meanwhile: tried again later
                    lines.push_back("asset watch: " + host_path(entry.first) + " cannot be watched (" +
                                    watch_error(err) + "); " + type_list(types_here) +
                                    " see its changes on their schedule only");
                }
                incomplete_ = true;
                continue;
            }
            for (const Interest &in : entry.second.interests) present |= in.types;
            Watched &w = by_wd[wd];
            if (!w.folder.empty()) {  // the same folder by two paths (a link): one watch for both
                for (Interest &in : entry.second.interests) w.interests.push_back(std::move(in));
            } else {
                w = std::move(entry.second);
            }
        }
        for (const auto &old : watched_) {
            if (by_wd.count(old.first) == 0) ::inotify_rm_watch(fd_, old.first);
        }
        // A folder newly watched (one that appeared, or a tree's new subfolder): what it holds is new.
        uint32_t appeared = 0;
        for (const auto &entry : by_wd) {
            if (!armed_once_ || watched_.count(entry.first) != 0) continue;
            for (const Interest &in : entry.second.interests) appeared |= in.types;
        }
        watched_ = std::move(by_wd);
        armed_once_ = true;

        // Types none of whose sources is there, one line per list of sources (the web types share theirs).
        std::map<std::string, uint32_t> none;
        for (int32_t type = 0; type < ASSET_TYPE_COUNT && fd_ >= 0; ++type) {
            const uint32_t bit = type_bit(type);
            if ((types & kInotifyTypes & bit) == 0 || (present & bit) != 0) continue;
            std::string paths;
            for (const Source &src : kSources) {
                if ((src.types & bit) == 0) continue;
                paths += paths.empty() ? "" : ", ";
                paths += src.path;
            }
            none[paths] |= bit;
        }
        for (const auto &a : none) {
            absent.push_back("asset watch: " + type_list(a.second) + ": none of " + a.first +
                             " is there to watch; collected on their schedule until one appears");
        }
        // Each line once: told when it first holds, again only after it stopped holding. What is not there is
        // a host's normal state; what cannot be watched is trouble.
        std::set<std::string> now;
        for (const std::string &line : lines) {
            if (told_.count(line) == 0 && now.count(line) == 0) WYR_LOG(LOG_ERR, "%s", line.c_str());
            now.insert(line);
        }
        for (const std::string &line : absent) {
            if (told_.count(line) == 0 && now.count(line) == 0) WYR_LOG(LOG_INFO, "%s", line.c_str());
            now.insert(line);
        }
        told_ = std::move(now);
        if (watched_.size() != told_count_) {
            told_count_ = watched_.size();
            WYR_LOG(LOG_INFO, "asset watch: %zu folders watched", told_count_);
        }
        return appeared;
    }

    bool incomplete() const override { return incomplete_; }

    uint32_t drain(int64_t age_ms[ASSET_TYPE_COUNT]) override {
        if (fd_ < 0) return 0;
        uint32_t changed = 0;
        int64_t newest_ns[ASSET_TYPE_COUNT] = {};  // 0: a change the files give no time of
        bool untimed[ASSET_TYPE_COUNT] = {};
        bool rearm = false;
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;  // EAGAIN: nothing more for now
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                if ((e->mask & IN_Q_OVERFLOW) != 0) {  // events were lost: anything may have changed
                    changed |= types_ & kInotifyTypes;
                    for (bool &u : untimed) u = true;
                    rearm = true;
                    continue;
                }
                const auto it = watched_.find(e->wd);
                if (it == watched_.end()) continue;
                if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                    for (const Interest &in : it->second.interests) {
                        changed |= in.types;
                        mark_untimed(in.types, untimed);
                    }
                    rearm = true;
                    continue;
                }
                const std::string name = e->len > 0 ? std::string(e->name) : std::string();
                int64_t when =
                    -1;  // the newest modification time of the folder and the entry, once looked at
                for (const Interest &in : it->second.interests) {
                    if (!in.names.empty() &&
                        std::find(in.names.begin(), in.names.end(), name) == in.names.end())
                        continue;
                    changed |= in.types;
                    if (when < 0) when = modified_ns(it->second.folder, name);
                    for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
                        if ((in.types & type_bit(type)) == 0) continue;
                        if (when == 0) untimed[type] = true;
                        if (when > newest_ns[type]) newest_ns[type] = when;
                    }
                    if (in.tree && (e->mask & IN_ISDIR) != 0 && (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                        rearm = true;
                }
            }
        }
        if (rearm) {
            const uint32_t appeared = arm(root_, types_);
            changed |= appeared;
            mark_untimed(appeared, untimed);
        }
        struct timespec ts;
        ::clock_gettime(CLOCK_REALTIME, &ts);
        const int64_t now_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
            const bool timed = (changed & type_bit(type)) != 0 && !untimed[type] && newest_ns[type] > 0;
            age_ms[type] = timed && now_ns > newest_ns[type] ? (now_ns - newest_ns[type]) / 1000000 : 0;
        }
        return changed;
    }

    uint32_t fingerprinted() const override { return type_bit(E_HOST_PORT_LISTENING); }

    bool fingerprint(int32_t type, const std::string &root, uint64_t *out) override {
        if (type != E_HOST_PORT_LISTENING) return false;
        CollectContext ctx(type_name(type), nullptr, 0);
        live::Pacer pace(ctx);
        std::vector<live::SocketInfo> sockets;
        if (live::read_listening_sockets(live::HostView(root), pace, &sockets) != 0) return false;
        std::vector<std::string> keys;
        keys.reserve(sockets.size());
        for (const live::SocketInfo &s : sockets) {
            // The socket's inode stands for its owner: another process listening there has another socket.
            keys.push_back(s.protocol + " " + s.address + " " + std::to_string(s.port) + " " +
                           std::to_string(s.inode));
        }
        std::sort(keys.begin(), keys.end());
        uint64_t h = kFingerprintSeed;
        for (const std::string &k : keys) h = fingerprint_mix(h, k);
        *out = h;
        return true;
    }

    // dpkg holds its lock (and apt the front-end lock) for the whole of a run, which rewrites the status
    // file many times with pauses between packages: the run is one change.
    bool settled(int32_t type, const std::string &root) override {
        if (type != E_HOST_SOFTWARE) return true;
        for (const char *lock : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
            const int fd = ::open((root + lock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
            ::close(fd);
            if (held) return false;
        }
        return true;
    }

  private:
    static constexpr uint32_t kInotifyTypes = kSoftware | kUser | kWeb | kDb;

    static void mark_untimed(uint32_t types, bool *untimed) {
        for (int32_t type = 0; type < ASSET_TYPE_COUNT; ++type) {
            if ((types & type_bit(type)) != 0) untimed[type] = true;
        }
    }

    // The newer modification time (epoch ns) of a folder (an entry added, removed, renamed) and of the
    // entry (written); 0 when neither can be looked at.
    static int64_t modified_ns(const std::string &folder, const std::string &name) {
        int64_t newest = 0;
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0)
            newest = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (!name.empty() && ::stat((folder + "/" + name).c_str(), &st) == 0)
            newest =
                std::max(newest, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        return newest;
    }

    static bool is_folder(const std::string &path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string host_path(const std::string &path) const {
        return root_.empty() ? path : path.substr(root_.size());
    }

    // The tree's folders, top first; links to folders are not followed below the top.
    void tree_folders(const std::string &top, uint32_t types,
                      std::list<std::pair<std::string, Interest>> *out, std::vector<std::string> *lines) {
        const size_t first = out->size();
        out->emplace_back(top, Interest{types, {}, true});
        if (!is_folder(top)) return;
        std::vector<std::pair<std::string, int>> pending{{top, 0}};
        while (!pending.empty()) {
            const auto [dir, depth] = pending.back();
            pending.pop_back();
            if (depth >= kTreeDepth) continue;
            for (const std::string &name : live::HostView("").list(dir)) {
                const std::string child = dir + "/" + name;
                struct stat st;
                if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                if (out->size() - first >= kTreeFolders) {
                    lines->push_back("asset watch: " + host_path(top) + " has more than " +
                                     std::to_string(kTreeFolders) + " folders; the others are not watched");
                    return;
                }
                out->emplace_back(child, Interest{types, {}, true});
                pending.emplace_back(child, depth + 1);
            }
        }
    }

    int fd_ = -1;
    std::string root_;
    uint32_t types_ = 0;
    std::map<int, Watched> watched_;  // watch descriptor -> its folder
    bool armed_once_ = false;
    bool incomplete_ = false;
    std::set<std::string> told_;
    size_t told_count_ = static_cast<size_t>(-1);
};

}  // namespace

std::unique_ptr<WatchBackend> make_watch_backend() {
    return std::make_unique<LinuxWatches>();
}

}  // namespace asset_collection
