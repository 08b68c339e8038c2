// The outbox's file work on POSIX. Folders are opened one step at a time from the agent root with
// openat(O_NOFOLLOW | O_DIRECTORY) and kept open, so every later name resolves inside the folder that
// was checked; the files in them are worked on by outbox_os_common.cpp through this descriptor.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "nox_dirs.h"
#include "nox_file.h"
#include "nox_identity.h"
#include "nox_siblings.h"
#include "outbox_os.h"
#include "outbox_os_impl.h"

namespace upload {

struct Dir::Impl {
    int fd = -1;
    nox::FileDir dir;  // the same folder, as the file operations take it
    ~Impl() {
        if (fd >= 0) close(fd);
    }
    void hold(int new_fd, const std::string &path) {
        if (fd >= 0) close(fd);
        fd = new_fd;
        dir.fd = new_fd;
        dir.path = path;
    }
};

namespace {

// Opens (making it when missing) the folder `name` in the folder `parent` without following a link.
int open_dir_at(int parent, const std::string &name, const std::string &path, std::string *why,
                int *os_error) {
    // O_NOFOLLOW guards only the last part of a path, which is enough here because the name is a
    // single part below a parent that is already open.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // EEXIST means that somebody else made the folder between the two calls. That is no
        // failure: the second openat applies the same flags to whatever stands there now.
        if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            *os_error = errno;
            *why = "cannot create " + path;
            return -1;
        }
        fd = openat(parent, name.c_str(), flags);
    }
    if (fd >= 0) return fd;
    *os_error = errno;
    // The open has already failed and this look only chooses the message. The error code alone
    // would not do, since a link opened with O_DIRECTORY may give ENOTDIR just as a plain file
    // does.
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        *why = path + " is a symbolic link: refused (folders below the agent root are never followed)";
    } else if (*os_error == ENOTDIR) {
        *why = path + " is not a folder";
    } else {
        *why = "cannot open " + path;
    }
    return -1;
}

}  // namespace

Dir::Dir() : impl_(new Impl) {}
Dir::~Dir() = default;

const nox::FileDir &Dir::file_dir() const {
    return impl_->dir;
}

bool Dir::is_open() const {
    return impl_->fd >= 0;
}

bool Dir::open(const std::string &root, const std::string &rel, std::string *why, int *os_error) {
    // The agent's shared walk from the root (nox_dirs.h): a link on the way is followed only when it may
    // be trusted, and the line says what was refused.
    std::string path = root;
    for_each_part(rel, [&](const std::string &part) { return path += "/" + part, true; });
    nox::DirHandle fd = nox::kNoDir;
    if (!nox::open_dir_below_root(root, path, true, 0750, &fd, why)) {
        *os_error = errno;
        return false;
    }
    impl_->hold(static_cast<int>(fd), path);
    path_ = path;
    return true;
}

bool Dir::open_child(const Dir &parent, const std::string &name, std::string *why, int *os_error) {
    const std::string path = parent.path_ + "/" + name;
    const int fd = open_dir_at(parent.impl_->fd, name, path, why, os_error);
    if (fd < 0) return false;
    if (!nox::hold_dir_below_root(fd, path, 0700, why)) {
        *os_error = errno;
        close(fd);
        return false;
    }
    impl_->hold(fd, path);
    path_ = path;
    return true;
}

bool Dir::list_files(std::vector<std::string> *names, int *os_error,
                     std::vector<std::string> *foreign) const {
    names->clear();
    if (foreign != nullptr) foreign->clear();
    const unsigned own = nox::own_uid();
    const int fd = dup(impl_->fd);
    if (fd < 0) {
        *os_error = errno;
        return false;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        *os_error = errno;
        close(fd);
        return false;
    }
    rewinddir(d);
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) break;
        bool regular = e->d_type == DT_REG;
        struct stat st;
        const bool looked = (e->d_type == DT_UNKNOWN || (regular && foreign != nullptr)) &&
                            fstatat(impl_->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (e->d_type == DT_UNKNOWN) regular = looked && S_ISREG(st.st_mode);
        if (!regular) continue;
        if (foreign != nullptr && looked &&
            !nox::uid_trusted(nox::Trust::kRootKeeper, static_cast<unsigned>(st.st_uid), own)) {
            foreign->emplace_back(e->d_name);
            continue;
        }
        names->emplace_back(e->d_name);
    }
    const int err = errno;
    closedir(d);
    if (err != 0) {
        *os_error = err;
        return false;
    }
    return true;
}

bool Dir::gone() const {
    struct stat st, at_path;
    // A removed folder lives on through its open descriptor; its link count of 0 gives it away.
    if (fstat(impl_->fd, &st) != 0 || st.st_nlink == 0) return true;
    // Renamed away with another folder (or a link) put at its path.
    return lstat(path_.c_str(), &at_path) != 0 || at_path.st_ino != st.st_ino || at_path.st_dev != st.st_dev;
}

bool AppendFile::gone() const {
    nox::FileId id;
    int e = 0;
    return impl_->file.is_open() && (!impl_->file.identity(&id, &e) || id.links == 0);
}

}  // namespace upload

namespace upload {

DiskRefusal disk_refusal(int os_error) {
    if (os_error == ENOSPC || os_error == EDQUOT) return DiskRefusal::kFull;
    if (os_error == EROFS) return DiskRefusal::kReadOnly;
    return DiskRefusal::kNone;
}

std::string file_stamp(const std::string &path) {
    nox::FileId id;
    int e = 0;
    if (nox::file_stat(nullptr, path, true, &id, nullptr, &e) != 1) return std::string();
    return std::to_string(static_cast<long long>(id.mtime_ns)) + " " +
           std::to_string(static_cast<unsigned long long>(id.size)) + " " +
           std::to_string(static_cast<unsigned long long>(id.inode));
}

namespace {
struct Start {
    void (*fn)();
};
void *thread_main(void *arg) {
    const Start start = *static_cast<Start *>(arg);
    delete static_cast<Start *>(arg);
    start.fn();
    return nullptr;
}
}  // namespace

bool start_thread(void (*fn)(), Thread *t) {
    pthread_t *th = new (std::nothrow) pthread_t;
    Start *start = new (std::nothrow) Start{fn};
    // If the thread did not start, both blocks are freed here. Otherwise thread_main frees start
    // and join_thread frees th.
    if (th == nullptr || start == nullptr || pthread_create(th, nullptr, thread_main, start) != 0) {
        delete th;
        delete start;
        return false;
    }
#if defined(__linux__)
    pthread_setname_np(*th, "nox-upload");  // so that it can be told in ps and in tests
#endif
    t->handle = th;
    return true;
}

void join_thread(Thread *t) {
    pthread_t *th = static_cast<pthread_t *>(t->handle);
    if (th == nullptr) return;
    pthread_join(*th, nullptr);
    delete th;
    t->handle = nullptr;
}

bool join_at_unload() {
    return true;
}

}  // namespace upload
