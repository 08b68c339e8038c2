/* Regular files, opened so that a hostile folder cannot stall or redirect the agent: an open never blocks
 * (a FIFO or device put where a file belongs is refused, not waited on), never follows a link in the last
 * part of the name unless asked to, never becomes a controlling terminal, and is refused with a reason
 * when it is not a regular file. On top of that: reading a file whole, appending a line durably (cut back
 * when it fails), and replacing a file in a folder atomically (temp file, sync, rename, folder sync).
 *
 * Implemented once per OS (platform/posix/file_posix.cpp, platform/windows/file_windows.cpp; what is the same
 * on both in platform/common/file_common.cpp); every system
 * call goes through the table of os_syscall.h, so tests can fail the Nth call of any step. Built into each
 * library that touches files (nox_file). Names are UTF-8; a folder is given as an open DirHandle of
 * nox_dirs.h (POSIX) and its path (both OSes), or not at all for a full path. */
#ifndef NOX_FILE_H
#define NOX_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nox_dirs.h"

namespace nox {

// How an open ended. kOk, or why it was refused; file_open_text gives the words for a log line.
enum class FileOpen { kOk, kMissing, kLink, kNotRegular, kFailed };

// "does not exist", "is a symbolic link", "is not a regular file", "cannot be opened", after a file's name.
const char *file_open_text(FileOpen r);

// What the system says of an open file, read through its handle.
struct FileId {
    bool regular = false;
    uint64_t device = 0;  // volume serial number on Windows
    uint64_t inode = 0;   // file index on Windows
    uint64_t size = 0;
    uint64_t links = 1;       // names the file has; 0 once it was removed
    int64_t mtime_ns = 0;     // last write, full resolution
    int64_t ctime_ns = 0;     // status change (Windows: creation time)
    unsigned mode = 0;        // permission bits (POSIX; 0 on Windows)
    uint64_t owner = 0;       // the owner's user id (POSIX; 0 on Windows)
    bool owner_is_me = true;  // owned by the effective user (always true on Windows)
};

// Where a file is: a name inside an open folder, or (no folder) a full path.
struct FileDir {
    DirHandle fd = kNoDir;  // POSIX: the folder's descriptor, or kNoDir to use `path`
    std::string path;       // the folder's path, without a trailing separator; empty: names are full paths
};

enum : unsigned {
    kFileRead = 1u << 0,
    kFileWrite = 1u << 1,    // writes at the end (appends)
    kFileCreate = 1u << 2,   // made with `mode` (whatever the umask) when missing; the folder is not synced
    kFileFollow = 1u << 3,   // the last part of the name may be a link (the system's own files, settings)
    kFileInPlace = 1u << 4,  // with kFileWrite: writes where the position is, not at the end
};

// An open regular file; closed with the object.
class File {
  public:
    File() = default;
    ~File() { close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens `name` in `dir` (null: `name` is a full path) with kFile* flags. On kOk *id (when given) holds
    // the file's identity read through the new handle. On another answer *os_error holds the OS's code.
    FileOpen open(const FileDir *dir, const std::string &name, unsigned flags, unsigned mode, FileId *id,
                  int *os_error);
    bool is_open() const { return h_ != kNone; }
    // True when the last open made the file.
    bool created() const { return created_; }
    void close();

    bool identity(FileId *id, int *os_error) const;
    // Reads from the current position until `cap` bytes or the end: false on a read error.
    bool read(void *buf, size_t cap, size_t *got, int *os_error);
    // Reads at `offset` until `cap` bytes or the end, leaving the position alone on POSIX.
    bool read_at(uint64_t offset, void *buf, size_t cap, size_t *got, int *os_error);
    // The rest of the file when it holds at most `max` bytes: 1 with *out; -1 a read error; -2 larger.
    int read_all(size_t max, std::string *out, int *os_error);
    // Writes all of data: false on an error or when the disk takes nothing more.
    bool write_all(const void *data, size_t len, int *os_error);
    // Makes written data durable (fdatasync; FlushFileBuffers).
    bool sync(int *os_error);
    // Appends text and the one byte `tail` at offset `at` (the file's size) and syncs: 0, 1 the write
    // failed (or was short), 2 the sync failed. A failure cuts the file back to `at`.
    int append_durable(uint64_t at, const char *text, size_t len, char tail, int *os_error);

    // The OS handle (descriptor; HANDLE), e.g. for handing the file to a stream; release gives it up.
    intptr_t handle() const { return h_; }
    intptr_t release();

  private:
    friend int file_replace(const struct FileDir &, const std::string &, const void *, size_t, unsigned, bool,
                            int *);
    static constexpr intptr_t kNone = -1;
    intptr_t h_ = kNone;
    bool created_ = false;
};

// Replaces `name` in `dir` with len bytes of data as one step: the data goes to name.tmp (a leftover of a
// killed save, or anything else at that name, is removed first without following it; the temp file is made
// exclusively with `mode`), is synced when `durable`, renamed over `name`, and the folder is synced when
// `durable`. 0, or the failed step: -1 create, -2 write, -3 sync, -4 rename (each leaves the old file and
// no temp file), -5 the folder sync (the new content is in place but may not survive a crash). Saves of one
// name must not overlap.
int file_replace(const FileDir &dir, const std::string &name, const void *data, size_t len, unsigned mode,
                 bool durable, int *os_error);

// Writes len bytes of data over `name` in `dir` (not followed if a link) from its start, when it is a
// regular file of exactly len bytes, and syncs it: the same blocks are written again, so it needs no free
// space. 1 done, 0 missing or of another size, -1 failed (*os_error), -2 a link or not a regular file.
int file_rewrite_in_place(const FileDir &dir, const std::string &name, const void *data, size_t len,
                          int *os_error);

// Removes `name` from `dir` (null: a full path), a link itself and not what it names: 1 removed, 0 there
// was nothing, -1 failed.
int file_remove(const FileDir *dir, const std::string &name, int *os_error);

// The identity of what `name` is, a link itself unless `follow`: 1 with *id, 0 missing, -1 failed. *is_link
// (when given) tells a link that was not followed.
int file_stat(const FileDir *dir, const std::string &name, bool follow, FileId *id, bool *is_link,
              int *os_error);

// Makes the folder's entries durable (a new or renamed name); nothing to do on Windows.
bool dir_sync(const FileDir &dir, int *os_error);

// Reads a whole regular file of at most `max` bytes by full path, links followed: 1 read, 0 missing,
// -1 not a regular file, unreadable or larger.
int file_read_small(const std::string &path, size_t max, std::string *out);

// Reads up to `max` bytes from `offset` of `name` in `dir` (not followed if a link): 1 with *out (shorter
// at the end of the file), 0 missing, -1 failed or not a regular file.
int file_read_part(const FileDir *dir, const std::string &name, uint64_t offset, size_t max, std::string *out,
                   int *os_error);

// The size of the regular file `name` in `dir`: 1 with *size, 0 missing, -1 failed, a link or not a
// regular file.
int file_size_of(const FileDir *dir, const std::string &name, uint64_t *size, int *os_error);

}  // namespace nox

#endif
