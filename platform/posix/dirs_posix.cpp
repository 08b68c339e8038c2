// Folders below the agent root on POSIX (nox_dirs.h): each part below the root is opened with
// openat(O_NOFOLLOW | O_DIRECTORY) from the folder before it, so what is finally opened is the folder that
// was checked, whatever is renamed meanwhile. A link on the way is followed only when an administrator
// could have made it and no one else can change where it leads: the link belongs to root or the agent's
// user, and so does every folder from / down to its target, none of them writable by group or others.
// A folder found below the root is the agent's or refused: its own, writable by group or others, is
// tightened through the descriptor that was opened; anyone else's is refused.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nox_dirs.h"
#include "nox_identity.h"

namespace nox {
namespace {

bool trusted_owner(uid_t uid) {
    return uid_trusted(Trust::kRootKeeper, static_cast<unsigned>(uid), own_uid());
}

std::string octal(mode_t mode) {
    return mode_text(static_cast<unsigned>(mode));
}

// "uid 1001 (alice)", or "uid 1001" for an account without a name.
std::string owner_text(uid_t uid) {
    std::string out = "uid " + std::to_string(static_cast<unsigned long>(uid));
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        out += std::string(" (") + found->pw_name + ")";
    return out;
}

const char kFollowRule[] =
    "a link below the agent root is followed only when it and every folder of its target belong to root or "
    "the agent's user and no one else may write them";

// A folder on the way to a link's target: refused unless it belongs to root or the agent's user and
// neither its group nor others may write it.
bool trusted_folder(int fd, const std::string &path, std::string *problem) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *problem = path + ": " + strerror(errno);
        return false;
    }
    if (!trusted_owner(st.st_uid)) {
        *problem = path + " belongs to uid " + std::to_string(static_cast<unsigned long>(st.st_uid));
        return false;
    }
    if (const char *writers = mode_grants_others(Trust::kRootKeeper, st.st_mode)) {
        *problem = path + " may be written by " + writers + " (mode " + octal(st.st_mode) + ")";
        return false;
    }
    return true;
}

const char kOwnRule[] =
    "a folder below the agent root must belong to root or the agent's user, and no one else may write in it";

// The mode a folder of the agent's is tightened to: the agent's user and group, the IPC endpoint's folder
// its user alone.
int tight_mode(const std::string &root, const std::string &path) {
    size_t i = root.size();
    while (i < path.size() && path[i] == '/') ++i;
    return path.compare(i, std::string::npos, "var/run") == 0 ? 0700 : 0750;
}

// Opens the absolute, resolved folder `target` from / one part at a time without following links, each
// folder on the way checked by trusted_folder. -1 with *problem (errno ELOOP when refused for trust).
int open_trusted(const std::string &target, std::string *problem) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = open("/", flags);
    if (fd < 0) {
        *problem = std::string("/: ") + strerror(errno);
        return -1;
    }
    std::string shown = "/";
    size_t i = 0;
    for (;;) {
        if (!trusted_folder(fd, shown, problem)) {
            close(fd);
            errno = ELOOP;
            return -1;
        }
        while (i < target.size() && target[i] == '/') ++i;
        if (i >= target.size()) return fd;
        size_t j = i;
        while (j < target.size() && target[j] != '/') ++j;
        const std::string part = target.substr(i, j - i);
        if (shown.back() != '/') shown += '/';
        shown += part;
        i = j;
        const int next = openat(fd, part.c_str(), flags);
        const int err = errno;
        close(fd);
        if (next < 0) {
            // Changed since it was resolved (or not a folder): nothing is taken on trust.
            *problem = shown +
                       (err == ENOTDIR ? std::string(" is not a folder") : ": " + std::string(strerror(err)));
            errno = err;
            return -1;
        }
        fd = next;
    }
}

// `part` of the folder `parent` (shown as `shown`) was refused by openat with O_NOFOLLOW. When it is a link
// that may be trusted, its target's folder is opened and returned; otherwise -1 with *why naming the path.
int follow_or_refuse(int parent, const std::string &shown, const std::string &part, int err,
                     std::string *why) {
    struct stat st;
    if (fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = shown + ": " + strerror(err);
        errno = err;
        return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? shown + ": " + strerror(err) : shown + " is not a folder";
        errno = err;
        return -1;
    }
    char text[PATH_MAX];
    const ssize_t n = readlinkat(parent, part.c_str(), text, sizeof text - 1);
    const std::string to = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string("?");
    const std::string head = shown + " is a link to " + to;
    errno = ELOOP;
    // Whoever may write the folder that holds the link could change where it leads.
    std::string problem;
    if (!trusted_folder(parent, shown.substr(0, shown.size() - part.size() - 1), &problem)) {
        *why = head + ": refused, " + problem + " (" + kFollowRule + ")";
        errno = ELOOP;
        return -1;
    }
    if (!trusted_owner(st.st_uid)) {
        *why = head + " that belongs to uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
               ": refused (" + kFollowRule + ")";
        return -1;
    }
    // The target as the system resolves it from the folder that was checked (through /proc when there is
    // one), then walked again from / without following anything, so what is opened is what was checked.
    char resolved[PATH_MAX];
    const std::string by_fd = "/proc/self/fd/" + std::to_string(parent) + "/" + part;
    if (realpath(by_fd.c_str(), resolved) == nullptr && realpath(shown.c_str(), resolved) == nullptr) {
        const int e = errno;
        *why = head + " that cannot be followed: " + strerror(e);
        errno = e;
        return -1;
    }
    const int fd = open_trusted(resolved, &problem);
    if (fd >= 0) return fd;
    const int e = errno;
    if (e == ENOTDIR) {
        *why = head + ", not a folder";
    } else if (e == ELOOP) {
        *why = head + ": refused, " + problem + " (" + kFollowRule + ")";
    } else {
        *why = head + " that cannot be followed: " + problem;
    }
    errno = e;
    return -1;
}

// A folder the agent makes is given `mode` whatever the umask it was started with.
void set_mode(int fd, int mode) {
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        // Left as made: the folder is still usable, only more restricted or as the umask allowed.
    }
}

}  // namespace

namespace {

bool is_below(const std::string &root, const std::string &dir) {
    if (root.empty() || dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0) return false;
    return root.back() == '/' || dir[root.size()] == '/';
}

}  // namespace

bool hold_dir_below_root(DirHandle d, const std::string &path, int mode, std::string *why,
                         std::string *notes) {
    struct stat st;
    if (fstat(static_cast<int>(d), &st) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    const char *writers = mode_grants_others(Trust::kRootKeeper, st.st_mode);
    const std::string loose = writers != nullptr ? std::string(" may be written by ") + writers + " (mode " +
                                                       octal(st.st_mode) + ")"
                                                 : std::string();
    if (!trusted_owner(st.st_uid)) {
        *why = path + " belongs to " + owner_text(st.st_uid) + (writers != nullptr ? " and" + loose : "") +
               ": refused (" + kOwnRule + ")";
        errno = EACCES;
        return false;
    }
    if (writers == nullptr) return true;
    if (st.st_uid != geteuid()) {
        // root's, and the agent cannot change it.
        *why = path + loose + " and belongs to " + owner_text(st.st_uid) + ": refused (" + kOwnRule + ")";
        errno = EACCES;
        return false;
    }
    if (fchmod(static_cast<int>(d), static_cast<mode_t>(mode)) != 0) {
        const int err = errno;
        *why = path + loose + " and cannot be tightened: " + strerror(err);
        errno = err;
        return false;
    }
    const std::string line = path + " was writable by " + writers + " (mode " + octal(st.st_mode) +
                             "): tightened to " + octal(static_cast<mode_t>(mode));
    if (notes != nullptr) {
        *notes += line + "\n";
    } else {
        fprintf(stderr, "%s\n", line.c_str());
    }
    return true;
}

bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why, std::string *notes) {
    *out = kNoDir;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!is_below(root, dir)) {
        if (create) {
            // Outside the root: the caller's own folder, made as mkdir -p would.
            for (size_t i = 1; i <= dir.size(); ++i) {
                if (i == dir.size() || dir[i] == '/')
                    mkdir(dir.substr(0, i).c_str(), static_cast<mode_t>(mode));
            }
        }
        const int fd = open(dir.c_str(), flags);
        if (fd < 0) {
            *why = dir + ": " + strerror(errno);
            return false;
        }
        *out = fd;
        return true;
    }
    int fd = open(root.c_str(), flags);
    if (fd < 0) {
        *why = "agent root " + root + ": " + strerror(errno);
        return false;
    }
    std::string shown = root;
    size_t i = root.size();
    while (i < dir.size()) {
        while (i < dir.size() && dir[i] == '/') ++i;
        size_t j = i;
        while (j < dir.size() && dir[j] != '/') ++j;
        if (j == i) break;
        const std::string part = dir.substr(i, j - i);
        if (shown.back() != '/') shown += '/';
        shown += part;
        i = j;
        int next = openat(fd, part.c_str(), flags | O_NOFOLLOW);
        bool made = false;
        if (next < 0 && errno == ENOENT && create) {
            made = mkdirat(fd, part.c_str(), static_cast<mode_t>(mode)) == 0;
            if (!made && errno != EEXIST) {
                *why = shown + " cannot be created: " + strerror(errno);
                close(fd);
                return false;
            }
            next = openat(fd, part.c_str(), flags | O_NOFOLLOW);
            if (next >= 0 && made) set_mode(next, mode);
        }
        bool found = next >= 0 && !made;
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
            next = follow_or_refuse(fd, shown, part, errno, why);
        else if (next < 0)
            *why = shown + ": " + strerror(errno);
        if (found && !hold_dir_below_root(next, shown, tight_mode(root, shown), why, notes)) {
            const int err = errno;
            close(next);
            errno = err;
            next = -1;
        }
        if (next < 0) {
            const int err = errno;
            close(fd);
            errno = err;  // ELOOP: a link that is not followed; ENOTDIR: not a folder
            return false;
        }
        close(fd);
        fd = next;
    }
    *out = fd;
    return true;
}

void close_dir(DirHandle d) {
    if (d >= 0) close(static_cast<int>(d));
}

bool split_parent(const std::string &path, std::string *dir, std::string *name) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut + 1 >= path.size()) return false;
    *dir = cut == 0 ? std::string("/") : path.substr(0, cut);
    *name = path.substr(cut + 1);
    return true;
}

}  // namespace nox
