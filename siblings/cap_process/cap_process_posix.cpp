// The process capture plug-in on POSIX: files through descriptors (opened without blocking, checked with
// fstat on the same descriptor before a byte is read) and MD5 through OpenSSL's EVP interface.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "cap_process_os.h"
#include "nox_siblings.h"

namespace cap {
namespace {

int64_t to_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fill_id(const struct stat &st, FileId *id) {
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    id->size = static_cast<uint64_t>(st.st_size);
    id->mtime_ns = to_ns(st.st_mtim);
    id->ctime_ns = to_ns(st.st_ctim);
}

int fd_of(const File &f) {
    return static_cast<int>(f.h);
}

}  // namespace

int open_file(const char *path, File *f, FileId *id) {
    // O_NONBLOCK: opening a FIFO without a writer must not hang; it is refused below anyway.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return NOX_MD5_CANNOT_OPEN;
    f->h = fd;
    f->open = true;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close_file(f);
        return NOX_MD5_CANNOT_OPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        close_file(f);
        return NOX_MD5_NOT_REGULAR;
    }
    fill_id(st, id);
    return 0;
}

bool path_identity(const char *path, FileId *id) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fill_id(st, id);
    return true;
}

void advise_sequential(const File &f) {
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd_of(f), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)f;
#endif
}

bool file_identity(const File &f, FileId *id) {
    struct stat st;
    if (fstat(fd_of(f), &st) != 0) return false;
    fill_id(st, id);
    return true;
}

int read_file(const File &f, unsigned char *buf, size_t cap, size_t *got) {
    for (;;) {
        const ssize_t n = read(fd_of(f), buf, cap);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR) return NOX_MD5_READ_FAILED;
    }
}

bool rewind_file(const File &f) {
    return lseek(fd_of(f), 0, SEEK_SET) == 0;
}

void close_file(File *f) {
    if (!f->open) return;
    close(fd_of(*f));
    f->open = false;
    f->h = -1;
}

Md5::Md5() : impl_(EVP_MD_CTX_new()) {}

Md5::~Md5() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(impl_));
}

bool Md5::begin() {
    // EVP_md5() is the library's own static method: nothing to release, whatever order the process ends in.
    return impl_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(impl_), EVP_md5(), nullptr) == 1;
}

bool Md5::update(const unsigned char *data, size_t len) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(impl_), data, len) == 1;
}

bool Md5::finish(unsigned char digest[16]) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(impl_), out, &len) != 1 || len != 16) return false;
    for (unsigned int i = 0; i < 16; ++i) digest[i] = out[i];
    return true;
}

bool md5_available() {
    Md5 probe;
    return probe.begin();
}

}  // namespace cap
