// Folders below the agent root on POSIX (nox_dirs.h): each part below the root is opened with
// openat(O_NOFOLLOW | O_DIRECTORY) from the folder before it, so a link anywhere below the root is refused
// and what is finally opened is the folder that was checked, whatever is renamed meanwhile.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nox_dirs.h"

namespace nox {
namespace {

// Why openat refused `part` (ELOOP or ENOTDIR with O_NOFOLLOW | O_DIRECTORY: a link, or not a folder).
std::string refusal(int parent, const std::string &shown, const std::string &part, int err) {
    struct stat st;
    if (fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char target[512];
            const ssize_t n = readlinkat(parent, part.c_str(), target, sizeof target - 1);
            std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
            return shown + " is a link to " + to + ", not a folder (links below the agent root are refused)";
        }
        if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    }
    return shown + ": " + strerror(err);
}

bool is_below(const std::string &root, const std::string &dir) {
    if (root.empty() || dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0) return false;
    return root.back() == '/' || dir[root.size()] == '/';
}

}  // namespace

bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why) {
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
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(fd, part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
                *why = shown + " cannot be created: " + strerror(errno);
                close(fd);
                return false;
            }
            next = openat(fd, part.c_str(), flags | O_NOFOLLOW);
        }
        if (next < 0) {
            const int err = errno;
            *why = refusal(fd, shown, part, err);
            close(fd);
            errno = err;  // ELOOP: a link; ENOTDIR: not a folder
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
