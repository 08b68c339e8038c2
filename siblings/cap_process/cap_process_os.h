// The process capture plug-in's OS side: opening a file for hashing, its identity through the open handle,
// reading it, and the MD5 engine (OpenSSL's MD5 functions on POSIX, CNG on Windows).
#ifndef NOX_CAP_PROCESS_OS_H
#define NOX_CAP_PROCESS_OS_H

#include <stddef.h>
#include <stdint.h>

namespace cap {

// What tells one version of one file from every other: the file (device and inode, or volume and file
// id), its size, and its modification and change times at full resolution.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // since the epoch
    int64_t ctime_ns = 0;  // status change (POSIX) or change time (Windows), since the epoch
};

inline bool same_version(const FileId &a, const FileId &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}

// An open file; `h` is a descriptor or a HANDLE.
struct File {
    intptr_t h = -1;
    bool open = false;
};

// Opens a regular file for reading without blocking on FIFOs and devices, and takes its identity from the
// handle: 0, NOX_MD5_CANNOT_OPEN or NOX_MD5_NOT_REGULAR (the file is then closed again).
int open_file(const char *path, File *f, FileId *id);
// The identity of the regular file a path names now, without opening it (stat): true only for a regular
// file whose whole identity the OS gives by path. A cached digest of that identity answers the path;
// anything else (false) goes through open_file, which also tells why a file cannot be hashed.
bool path_identity(const char *path, FileId *id);
// The identity as it is now, through the same handle. False when it cannot be read.
bool file_identity(const File &f, FileId *id);
// The whole file is about to be read from the start (a hint; only a file that is hashed pays for it).
void advise_sequential(const File &f);
// Reads from the current position: 0 with *got bytes (0 at the end), or NOX_MD5_READ_FAILED.
int read_file(const File &f, unsigned char *buf, size_t cap, size_t *got);
// Back to the start of the file.
bool rewind_file(const File &f);
void close_file(File *f);

// The wall clock in nanoseconds since the epoch, as file times count.
int64_t now_ns();

// One MD5 computation.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    bool begin();
    bool update(const unsigned char *data, size_t len);
    bool finish(unsigned char digest[16]);

  private:
    void *impl_ = nullptr;
};

// Whether this system can make MD5 digests at all (on Windows, a provider that refuses MD5 cannot).
bool md5_available();

}  // namespace cap

#endif
