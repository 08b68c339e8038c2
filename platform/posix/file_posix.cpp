// Regular files on POSIX (nox_file.h) and the system call table behind them (os_syscall.h). Opens are
// openat with O_NONBLOCK | O_NOCTTY | O_CLOEXEC (and O_NOFOLLOW unless asked to follow), then fstat on the
// new descriptor: what is checked is what is read or written.

#include "nox_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <tuple>

#include "os_syscall.h"
#include "syscall_table.h"

// ---- module state: the system calls of the file operations ---------------------------------------------
// One entry per call (os_syscall.h). Tests swap entries through os_set_syscall while no file operation
// runs; every call reads its entry with one atomic load, from any thread.
namespace {

enum syscall_index {
    kOpenat,
    kFstat,
    kFstatat,
    kRead,
    kPread,
    kWrite,
    kWritev,
    kFdatasync,
    kFsync,
    kFtruncate,
    kFchmod,
    kClose,
    kRenameat,
    kUnlinkat,
    kSyscallCount
};
using syscall_types =
    std::tuple<int (*)(int, const char *, int, mode_t), int (*)(int, struct stat *),
               int (*)(int, const char *, struct stat *, int), ssize_t (*)(int, void *, size_t),
               ssize_t (*)(int, void *, size_t, off_t), ssize_t (*)(int, const void *, size_t),
               ssize_t (*)(int, const struct iovec *, int), int (*)(int), int (*)(int), int (*)(int, off_t),
               int (*)(int, mode_t), int (*)(int), int (*)(int, const char *, int, const char *),
               int (*)(int, const char *, int)>;
using table_t = nox_os::syscall_table<syscall_types>;
static_assert(table_t::kCount == kSyscallCount, "one type per entry");

// openat takes its mode as a variadic argument, and fstat and fstatat may be macros: the table holds plain
// functions.
int system_openat(int dir, const char *path, int flags, mode_t mode) {
    return openat(dir, path, flags, mode);
}
int system_fstat(int fd, struct stat *st) {
    return fstat(fd, st);
}
int system_fstatat(int dir, const char *path, struct stat *st, int flags) {
    return fstatat(dir, path, st, flags);
}

// Made on first use, so that a file operation run while other libraries' statics are being initialised
// (a sibling's watcher started from its constructor) finds the table complete.
table_t &syscalls() {
    static table_t table = {{
        table_t::entry<kOpenat>("openat", system_openat),
        table_t::entry<kFstat>("fstat", system_fstat),
        table_t::entry<kFstatat>("fstatat", system_fstatat),
        table_t::entry<kRead>("read", read),
        table_t::entry<kPread>("pread", pread),
        table_t::entry<kWrite>("write", write),
        table_t::entry<kWritev>("writev", writev),
        table_t::entry<kFdatasync>("fdatasync", fdatasync),
        table_t::entry<kFsync>("fsync", fsync),
        table_t::entry<kFtruncate>("ftruncate", ftruncate),
        table_t::entry<kFchmod>("fchmod", fchmod),
        table_t::entry<kClose>("close", close),
        table_t::entry<kRenameat>("renameat", renameat),
        table_t::entry<kUnlinkat>("unlinkat", unlinkat),
    }};
    return table;
}

}  // namespace

nox_os::syscall_entry *nox_os::os_table(size_t *count) {
    *count = kSyscallCount;
    return syscalls().entries;
}

namespace nox {
namespace {

int64_t ns_of(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fill_id(const struct stat &st, FileId *id) {
    id->regular = S_ISREG(st.st_mode);
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    id->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    id->links = static_cast<uint64_t>(st.st_nlink);
    id->mtime_ns = ns_of(st.st_mtim);
    id->ctime_ns = ns_of(st.st_ctim);
    id->mode = static_cast<unsigned>(st.st_mode & 07777);
    id->owner = static_cast<uint64_t>(st.st_uid);
    id->owner_is_me = st.st_uid == geteuid();
}

// The folder descriptor and the name to hand openat and its kin.
int dir_fd(const FileDir *dir) {
    return dir != nullptr && dir->fd != kNoDir ? static_cast<int>(dir->fd) : AT_FDCWD;
}
std::string name_in(const FileDir *dir, const std::string &name) {
    return dir == nullptr || dir->fd != kNoDir || dir->path.empty() ? name : dir->path + "/" + name;
}

void close_keeping_errno(int fd) {
    const int e = errno;
    syscalls().call<kClose>(fd);
    errno = e;
}

}  // namespace

FileOpen File::open(const FileDir *dir, const std::string &name, unsigned flags, unsigned mode, FileId *id,
                    int *os_error) {
    close();
    created_ = false;
    const int at = dir_fd(dir);
    const std::string n = name_in(dir, name);
    int base = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if ((flags & kFileFollow) == 0) base |= O_NOFOLLOW;
    if ((flags & kFileWrite) != 0) {
        base |= (flags & kFileRead) != 0 ? O_RDWR : O_WRONLY;
        if ((flags & kFileInPlace) == 0) base |= O_APPEND;
    } else {
        base |= O_RDONLY;
    }
    int fd = syscalls().call<kOpenat>(at, n.c_str(), base, mode_t{0});
    if (fd < 0 && errno == ENOENT && (flags & kFileCreate) != 0) {
        fd = syscalls().call<kOpenat>(at, n.c_str(), base | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
        if (fd >= 0) {
            created_ = true;
            syscalls().call<kFchmod>(fd, static_cast<mode_t>(mode));  // whatever the umask
        } else if (errno == EEXIST) {
            fd = syscalls().call<kOpenat>(at, n.c_str(), base, mode_t{0});
        }
    }
    if (fd < 0) {
        const int e = errno;
        *os_error = e;
        if (e == ENOENT || e == ENOTDIR) return FileOpen::kMissing;
        // Tell a link or a special file (a FIFO without a reader refuses a write open with ENXIO) by what
        // stands at the name.
        struct stat st;
        if (syscalls().call<kFstatat>(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = e;
            if (S_ISLNK(st.st_mode) && (flags & kFileFollow) == 0) return FileOpen::kLink;
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return FileOpen::kNotRegular;
        }
        errno = e;
        return FileOpen::kFailed;
    }
    struct stat st;
    if (syscalls().call<kFstat>(fd, &st) != 0) {
        *os_error = errno;
        close_keeping_errno(fd);
        return FileOpen::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        *os_error = EINVAL;
        syscalls().call<kClose>(fd);
        errno = EINVAL;
        return FileOpen::kNotRegular;
    }
    if (id != nullptr) fill_id(st, id);
    h_ = fd;
    return FileOpen::kOk;
}

void File::close() {
    if (h_ != kNone) syscalls().call<kClose>(static_cast<int>(h_));
    h_ = kNone;
}

intptr_t File::release() {
    const intptr_t h = h_;
    h_ = kNone;
    return h;
}

bool File::identity(FileId *id, int *os_error) const {
    struct stat st;
    if (syscalls().call<kFstat>(static_cast<int>(h_), &st) != 0) {
        *os_error = errno;
        return false;
    }
    fill_id(st, id);
    return true;
}

bool File::read(void *buf, size_t cap, size_t *got, int *os_error) {
    *got = 0;
    char *p = static_cast<char *>(buf);
    while (*got < cap) {
        const ssize_t n = syscalls().call<kRead>(static_cast<int>(h_), p + *got, cap - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *os_error = errno;
            return false;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

bool File::read_at(uint64_t offset, void *buf, size_t cap, size_t *got, int *os_error) {
    *got = 0;
    char *p = static_cast<char *>(buf);
    while (*got < cap) {
        const ssize_t n = syscalls().call<kPread>(static_cast<int>(h_), p + *got, cap - *got,
                                                  static_cast<off_t>(offset + *got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *os_error = errno;
            return false;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

bool File::write_all(const void *data, size_t len, int *os_error) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        const ssize_t n = syscalls().call<kWrite>(static_cast<int>(h_), p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *os_error = n == 0 ? EIO : errno;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool File::sync(int *os_error) {
    if (syscalls().call<kFdatasync>(static_cast<int>(h_)) == 0) return true;
    *os_error = errno;
    return false;
}

int File::append_durable(uint64_t at, const char *text, size_t len, char tail, int *os_error) {
    const int fd = static_cast<int>(h_);
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char *>(text);
    iov[0].iov_len = len;
    iov[1].iov_base = &tail;
    iov[1].iov_len = 1;
    ssize_t n;
    do {
        n = syscalls().call<kWritev>(fd, iov, 2);
    } while (n < 0 && errno == EINTR);  // interrupted before anything was written
    int status = 0;
    if (n < 0 || static_cast<size_t>(n) != len + 1) {
        // A short write (a full disk, a file size limit) left part of the text: it goes again. Writing the
        // rest once more tells which of them it was.
        *os_error = n < 0 ? errno : EFBIG;
        if (n >= 0) {
            const size_t done = static_cast<size_t>(n);
            const ssize_t m = done < len ? syscalls().call<kWrite>(fd, text + done, len - done)
                                         : syscalls().call<kWrite>(fd, &tail, size_t{1});
            if (m < 0) *os_error = errno;
        }
        status = 1;
    } else if (syscalls().call<kFdatasync>(fd) != 0) {
        *os_error = errno;
        status = 2;
    }
    if (status != 0 && syscalls().call<kFtruncate>(fd, static_cast<off_t>(at)) == 0)
        syscalls().call<kFdatasync>(fd);
    return status;
}

int file_replace(const FileDir &dir, const std::string &name, const void *data, size_t len, unsigned mode,
                 bool durable, int *os_error) {
    const int at = dir_fd(&dir);
    const std::string target = name_in(&dir, name);
    const std::string tmp = target + ".tmp";
    // A leftover of a killed save, or whatever else stands at the temp name, goes first (a link itself,
    // never what it names), so that the exclusive create below makes a fresh file of ours.
    syscalls().call<kUnlinkat>(at, tmp.c_str(), 0);
    const int fd = syscalls().call<kOpenat>(at, tmp.c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                            static_cast<mode_t>(mode));
    if (fd < 0) {
        *os_error = errno;
        return -1;
    }
    syscalls().call<kFchmod>(fd, static_cast<mode_t>(mode));  // whatever the umask
    File f;
    f.h_ = fd;
    int step = 0;
    if (!f.write_all(data, len, os_error)) {
        step = -2;
    } else if (durable && !f.sync(os_error)) {
        step = -3;
    }
    f.h_ = File::kNone;
    if (syscalls().call<kClose>(fd) != 0 && step == 0) {
        *os_error = errno;
        step = -2;
    }
    if (step == 0 && syscalls().call<kRenameat>(at, tmp.c_str(), at, target.c_str()) != 0) {
        *os_error = errno;
        step = -4;
    }
    if (step != 0) {
        syscalls().call<kUnlinkat>(at, tmp.c_str(), 0);
        errno = *os_error;
        return step;
    }
    // The rename itself must reach the disk too.
    if (durable && !dir_sync(dir, os_error)) {
        errno = *os_error;
        return -5;
    }
    return 0;
}

int file_remove(const FileDir *dir, const std::string &name, int *os_error) {
    if (syscalls().call<kUnlinkat>(dir_fd(dir), name_in(dir, name).c_str(), 0) == 0) return 1;
    *os_error = errno;
    return errno == ENOENT ? 0 : -1;
}

int file_stat(const FileDir *dir, const std::string &name, bool follow, FileId *id, bool *is_link,
              int *os_error) {
    struct stat st;
    if (is_link != nullptr) *is_link = false;
    if (syscalls().call<kFstatat>(dir_fd(dir), name_in(dir, name).c_str(), &st,
                                  follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        *os_error = errno;
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    if (is_link != nullptr) *is_link = S_ISLNK(st.st_mode);
    fill_id(st, id);
    return 1;
}

bool dir_sync(const FileDir &dir, int *os_error) {
    if (dir.fd != kNoDir) {
        if (syscalls().call<kFsync>(static_cast<int>(dir.fd)) == 0) return true;
        *os_error = errno;
        return false;
    }
    const int fd =
        syscalls().call<kOpenat>(AT_FDCWD, dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, mode_t{0});
    if (fd < 0) {
        *os_error = errno;
        return false;
    }
    const bool ok = syscalls().call<kFsync>(fd) == 0;
    if (!ok) *os_error = errno;
    close_keeping_errno(fd);
    return ok;
}

}  // namespace nox
