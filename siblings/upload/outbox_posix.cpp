// The outbox on POSIX: O_APPEND so that each line lands whole at the end, one writev for the text and its
// '\n', fdatasync before success, and ftruncate back to the old size when anything failed.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nox_siblings.h"
#include "outbox.h"

namespace outbox {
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

  private:
    int fd_;
};

// The outbox and its parent ROOT/var, owner-only when we make them.
bool make_dir(const std::string &path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

int open_outbox(const std::string &dir, const std::string &file, bool *created) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    *created = false;
    int fd = open(file.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    const size_t cut = dir.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && !make_dir(dir.substr(0, cut))) return -1;
    if (!make_dir(dir)) return -1;
    fd = open(file.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    if (errno != EEXIST) return -1;
    return open(file.c_str(), flags);  // another process made it in between
}

bool sync_dir(const std::string &dir) {
    const Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.get() >= 0 && fsync(d.get()) == 0;
}

}  // namespace

int append_line(const std::string &dir, const std::string &file, const char *text, uint32_t len,
                int *os_error) {
    bool created = false;
    const Fd fd(open_outbox(dir, file, &created));
    if (fd.get() < 0) {
        *os_error = errno;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *os_error = errno;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    if (!S_ISREG(st.st_mode)) {
        *os_error = EINVAL;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    const off_t old_size = st.st_size;

    char newline = '\n';
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char *>(text);
    iov[0].iov_len = len;
    iov[1].iov_base = &newline;
    iov[1].iov_len = 1;
    const size_t want = static_cast<size_t>(len) + 1;
    ssize_t n;
    do {
        n = writev(fd.get(), iov, 2);
    } while (n < 0 && errno == EINTR);  // interrupted before anything was written
    int status = 0;
    if (n < 0 || static_cast<size_t>(n) != want) {
        // A short write (a full disk, a file size limit) left part of the line: it goes again.
        *os_error = n < 0 ? errno : EFBIG;
        status = NOX_UPLOAD_WRITE_FAILED;
    } else if (fdatasync(fd.get()) != 0 || (created && !sync_dir(dir))) {
        *os_error = errno;
        status = NOX_UPLOAD_SYNC_FAILED;
    }
    if (status != 0 && ftruncate(fd.get(), old_size) == 0) fdatasync(fd.get());
    return status;
}

}  // namespace outbox
