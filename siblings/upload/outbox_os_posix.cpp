// The outbox's file work on POSIX. Folders are opened one step at a time from the agent root with
// openat(O_NOFOLLOW | O_DIRECTORY) and kept open, so every later name resolves inside the folder that
// was checked. Appends use O_APPEND and one writev for the text and its '\n', fdatasync before success,
// and ftruncate back to the old size when anything failed.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

#include "nox_dirs.h"
#include "nox_siblings.h"
#include "outbox_os.h"

namespace upload {

struct Dir::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) close(fd);
    }
};

struct AppendFile::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Opens (making it when missing) the folder `name` in the folder `parent` without following a link.
int open_dir_at(int parent, const std::string &name, const std::string &path, std::string *why,
                int *os_error) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            *os_error = errno;
            *why = "cannot create " + path;
            return -1;
        }
        fd = openat(parent, name.c_str(), flags);
    }
    if (fd >= 0) return fd;
    *os_error = errno;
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

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Dir::Dir() : impl_(new Impl) {}
Dir::~Dir() = default;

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
    if (impl_->fd >= 0) close(impl_->fd);
    impl_->fd = static_cast<int>(fd);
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
    if (impl_->fd >= 0) close(impl_->fd);
    impl_->fd = fd;
    path_ = path;
    return true;
}

bool Dir::list_files(std::vector<std::string> *names, int *os_error) const {
    names->clear();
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
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = fstatat(impl_->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names->emplace_back(e->d_name);
    }
    const int err = errno;
    closedir(d);
    if (err != 0) {
        *os_error = err;
        return false;
    }
    return true;
}

int Dir::file_size(const std::string &name, uint64_t *size, int *os_error) const {
    struct stat st;
    if (fstatat(impl_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *os_error = errno;
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *os_error = EINVAL;
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

int Dir::read_at(const std::string &name, uint64_t offset, size_t max, std::string *out,
                 int *os_error) const {
    out->clear();
    const Fd fd(openat(impl_->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        *os_error = errno;
        return errno == ENOENT ? 0 : -1;
    }
    try {
        out->resize(max);
    } catch (...) {
        *os_error = ENOMEM;
        return -1;
    }
    size_t got = 0;
    while (got < max) {
        const ssize_t n = pread(fd.get(), &(*out)[got], max - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *os_error = errno;
            out->clear();
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out->resize(got);
    return 1;
}

bool Dir::replace_file(const std::string &name, const char *data, size_t len, bool durable,
                       int *os_error) const {
    const std::string tmp = name + ".tmp";
    bool ok = false;
    {
        const Fd fd(
            openat(impl_->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            *os_error = errno;
            return false;
        }
        ok = write_all(fd.get(), data, len) && (!durable || fdatasync(fd.get()) == 0);
        if (!ok) *os_error = errno;
    }
    if (ok && renameat(impl_->fd, tmp.c_str(), impl_->fd, name.c_str()) != 0) {
        *os_error = errno;
        ok = false;
    }
    if (!ok) {
        unlinkat(impl_->fd, tmp.c_str(), 0);
        return false;
    }
    return !durable || sync(os_error);
}

int Dir::rewrite_in_place(const std::string &name, const char *data, size_t len, int *os_error) const {
    const Fd fd(openat(impl_->fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        *os_error = errno;
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *os_error = errno != 0 ? errno : EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) != len) return 0;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pwrite(fd.get(), data + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *os_error = n < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (fdatasync(fd.get()) != 0) {
        *os_error = errno;
        return -1;
    }
    return 1;
}

bool Dir::remove_file(const std::string &name, int *os_error) const {
    if (unlinkat(impl_->fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    *os_error = errno;
    return false;
}

bool Dir::sync(int *os_error) const {
    if (fsync(impl_->fd) == 0) return true;
    *os_error = errno;
    return false;
}

bool Dir::gone() const {
    struct stat st, at_path;
    if (fstat(impl_->fd, &st) != 0 || st.st_nlink == 0) return true;
    // Renamed away with another folder (or a link) put at its path.
    return lstat(path_.c_str(), &at_path) != 0 || at_path.st_ino != st.st_ino || at_path.st_dev != st.st_dev;
}

AppendFile::AppendFile() : impl_(new Impl) {}
AppendFile::~AppendFile() = default;

bool AppendFile::is_open() const {
    return impl_->fd >= 0;
}

void AppendFile::close() {
    if (impl_->fd >= 0) ::close(impl_->fd);
    impl_->fd = -1;
    size_ = 0;
}

bool AppendFile::open(const Dir &dir, const std::string &name, std::string *why, int *os_error) {
    close();
    const std::string path = dir.path() + "/" + name;
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    bool created = false;
    Fd fd(openat(dir.impl_->fd, name.c_str(), flags));
    if (fd.get() < 0 && errno == ENOENT) {
        fd.reset(openat(dir.impl_->fd, name.c_str(), flags | O_CREAT | O_EXCL, 0640));
        created = fd.get() >= 0;
        if (created) fchmod(fd.get(), 0640);  // whatever the umask
        if (!created && errno == EEXIST) fd.reset(openat(dir.impl_->fd, name.c_str(), flags));
    }
    if (fd.get() < 0) {
        *os_error = errno;
        *why = errno == ELOOP ? path + " is a symbolic link: refused" : "cannot open " + path;
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *os_error = errno != 0 ? errno : EINVAL;
        *why = path + " is not a regular file";
        return false;
    }
    if (created && !dir.sync(os_error)) {
        *why = "cannot sync " + dir.path();
        return false;
    }
    impl_->fd = fd.release();
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool AppendFile::gone() const {
    struct stat st;
    return impl_->fd >= 0 && (fstat(impl_->fd, &st) != 0 || st.st_nlink == 0);
}

int AppendFile::append_line(const char *text, uint32_t len, int *os_error) {
    if (impl_->fd < 0) {
        *os_error = EBADF;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    char newline = '\n';
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char *>(text);
    iov[0].iov_len = len;
    iov[1].iov_base = &newline;
    iov[1].iov_len = 1;
    const size_t want = static_cast<size_t>(len) + 1;
    ssize_t n;
    do {
        n = writev(impl_->fd, iov, 2);
    } while (n < 0 && errno == EINTR);  // interrupted before anything was written
    int status = 0;
    if (n < 0 || static_cast<size_t>(n) != want) {
        // A short write (a full disk, a file size limit) left part of the line: it goes again. Writing the
        // rest once more tells which of them it was.
        *os_error = n < 0 ? errno : EFBIG;
        if (n >= 0) {
            const size_t at = static_cast<size_t>(n);
            if (at < len ? write(impl_->fd, text + at, len - at) < 0 : write(impl_->fd, &newline, 1) < 0)
                *os_error = errno;
        }
        status = NOX_UPLOAD_WRITE_FAILED;
    } else if (fdatasync(impl_->fd) != 0) {
        *os_error = errno;
        status = NOX_UPLOAD_SYNC_FAILED;
    }
    if (status != 0) {
        if (ftruncate(impl_->fd, static_cast<off_t>(size_)) == 0) fdatasync(impl_->fd);
        return status;
    }
    size_ += want;
    return 0;
}

}  // namespace upload

namespace upload {

DiskRefusal disk_refusal(int os_error) {
    if (os_error == ENOSPC || os_error == EDQUOT) return DiskRefusal::kFull;
    if (os_error == EROFS) return DiskRefusal::kReadOnly;
    return DiskRefusal::kNone;
}

int read_small_file(const std::string &path, size_t max, std::string *out) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    struct stat st;
    int result = 1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max) {
        result = -1;
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) result = -1;
            if (n <= 0) break;
            out->append(buf, static_cast<size_t>(n));
            if (out->size() > max) {
                result = -1;
                break;
            }
        }
    }
    ::close(fd);
    if (result != 1) out->clear();
    return result;
}

std::string file_stamp(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::string();
    return std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
           std::to_string(static_cast<long long>(st.st_mtim.tv_nsec)) + " " +
           std::to_string(static_cast<long long>(st.st_size)) + " " +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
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
