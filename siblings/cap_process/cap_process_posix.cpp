// The process capture plug-in on POSIX: files through descriptors (opened as the platform opens them,
// nox_file.h: without blocking, checked with fstat on the same descriptor before a byte is read) and MD5
// through OpenSSL's digest functions.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

// MD5_Init and its kin are marked deprecated in OpenSSL 3 in favour of EVP, but remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "cap_process_os.h"
#include "nox_file.h"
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
    // A FIFO without a writer must not hang the open; it is refused with anything else not regular.
    nox::File file;
    nox::FileId fid;
    int err = 0;
    const nox::FileOpen r = file.open(nullptr, path, nox::kFileRead | nox::kFileFollow, 0, &fid, &err);
    if (r == nox::FileOpen::kNotRegular) return NOX_MD5_NOT_REGULAR;
    if (r != nox::FileOpen::kOk) return NOX_MD5_CANNOT_OPEN;
    id->device = fid.device;
    id->inode = fid.inode;
    id->size = fid.size;
    id->mtime_ns = fid.mtime_ns;
    id->ctime_ns = fid.ctime_ns;
    f->h = file.release();
    f->open = true;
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

// The digest functions themselves rather than EVP: EVP_md5() would load OpenSSL's provider machinery,
// about 1.8 MB more of the library resident for the life of the agent, to reach the same code.
Md5::Md5() : impl_(new (std::nothrow) MD5_CTX) {}

Md5::~Md5() {
    delete static_cast<MD5_CTX *>(impl_);
}

bool Md5::begin() {
    return impl_ != nullptr && MD5_Init(static_cast<MD5_CTX *>(impl_)) == 1;
}

bool Md5::update(const unsigned char *data, size_t len) {
    return MD5_Update(static_cast<MD5_CTX *>(impl_), data, len) == 1;
}

bool Md5::finish(unsigned char digest[16]) {
    return MD5_Final(digest, static_cast<MD5_CTX *>(impl_)) == 1;
}

bool md5_available() {
    Md5 probe;
    return probe.begin();
}

}  // namespace cap
