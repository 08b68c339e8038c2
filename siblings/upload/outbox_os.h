// The upload plug-in's file work: folders below the agent root reached without following links (per OS),
// the segment being written (one line appended whole and made durable, or nothing), reads of stored
// lines, and files replaced atomically. Paths inside a folder are plain names; messages name whole paths.
#ifndef NOX_UPLOAD_OUTBOX_OS_H
#define NOX_UPLOAD_OUTBOX_OS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "nox_file.h"

namespace upload {

// Calls step(part) for each part of the '/'-separated relative path `rel`, in order, empty parts aside,
// until it answers false; answers whether every call answered true.
template <typename Step>
bool for_each_part(const std::string &rel, Step &&step) {
    size_t from = 0;
    while (from < rel.size()) {
        size_t end = rel.find('/', from);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(from, end - from);
        from = end + 1;
        if (!part.empty() && !step(part)) return false;
    }
    return true;
}

// An open folder. Every folder between the agent root and this one was opened as a folder, never through
// a symbolic link, junction or other reparse point, so nothing written here lands outside the root.
class Dir {
  public:
    Dir();
    ~Dir();
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    // Opens ROOT/rel ('/'-separated, e.g. "var/outbox"), making missing folders owner-only. On failure
    // *why says what was refused or failed ("/r/var/outbox is a symbolic link: refused") and *os_error
    // holds the OS error code.
    bool open(const std::string &root, const std::string &rel, std::string *why, int *os_error);
    // Opens (making it when missing) the folder `name` inside `parent`, with the same rules.
    bool open_child(const Dir &parent, const std::string &name, std::string *why, int *os_error);
    bool is_open() const;
    const std::string &path() const { return path_; }

    // The names of the regular files in the folder.
    // With `foreign`, a regular file that belongs to neither root nor the agent's user goes there instead
    // (POSIX; on Windows the folder's DACL keeps others out).
    bool list_files(std::vector<std::string> *names, int *os_error,
                    std::vector<std::string> *foreign = nullptr) const;
    // Size of a regular file: 1 with *size, 0 when missing, -1 on another failure.
    int file_size(const std::string &name, uint64_t *size, int *os_error) const;
    // Reads up to `max` bytes from `offset`: 1 with *out (shorter at the end of the file), 0 when missing,
    // -1 on a failure.
    int read_at(const std::string &name, uint64_t offset, size_t max, std::string *out, int *os_error) const;
    // Writes data into name.tmp, flushes it to disk when `durable`, and renames it over `name` (syncing the
    // folder when `durable`). Readers see the old file or the new one.
    bool replace_file(const std::string &name, const char *data, size_t len, bool durable,
                      int *os_error) const;
    // Writes data[0..len) over the whole of the file `name` when it holds exactly len bytes now, and
    // flushes it to disk: the same blocks are used again, so it works on a full disk. 1 written, 0 when
    // the file is missing or of another size (nothing written), -1 on a failure.
    // -2: a link or something else than a regular file stands at the name.
    int rewrite_in_place(const std::string &name, const char *data, size_t len, int *os_error) const;
    bool remove_file(const std::string &name, int *os_error) const;
    bool sync(int *os_error) const;
    // True when the folder was removed since it was opened.
    bool gone() const;

  private:
    friend class AppendFile;
    // The folder as the platform's file operations take it (per OS).
    const nox::FileDir &file_dir() const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

// The segment the plug-in appends to: opened once, kept open while it is written.
class AppendFile {
  public:
    AppendFile();
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // Opens `name` in `dir` for appending, making it owner-only when missing (and syncing the folder so
    // the new name survives a crash). A link, anything but a regular file, or a file of another user (not
    // root, not the agent's) is refused, and name_taken() then says so: the name is someone else's.
    bool open(const Dir &dir, const std::string &name, std::string *why, int *os_error);
    bool name_taken() const { return taken_; }
    bool is_open() const;
    void close();
    // True when the file was removed (or is being removed) since it was opened.
    bool gone() const;
    // Size as of the last successful append (or the open).
    uint64_t size() const { return size_; }
    // Appends text[0..len) and '\n' and makes them durable: 0, or an NOX_UPLOAD_* status with the file cut
    // back to its size before the call.
    int append_line(const char *text, uint32_t len, int *os_error);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint64_t size_ = 0;
    bool taken_ = false;
};

// What an OS error of a write says of the disk under the outbox: that it is full (or the quota is used
// up), that it is read-only, or neither.
enum class DiskRefusal { kNone, kFull, kReadOnly };
DiskRefusal disk_refusal(int os_error);

// Reads a whole file of at most `max` bytes by path (settings, token, certificates): 1 read, 0 missing,
// -1 unreadable or larger.
int read_small_file(const std::string &path, size_t max, std::string *out);
// The modification time, size and identity of a file by path as one text ("" when there is none), so that
// a file written again with the same bytes still counts as changed.
std::string file_stamp(const std::string &path);

// The sender's thread, per OS. On Windows the thread holds a reference to the plug-in's own module, so
// that unloading never pulls the code from under it.
struct Thread {
    void *handle = nullptr;
};
bool start_thread(void (*fn)(), Thread *t);
void join_thread(Thread *t);
// Whether unloading the plug-in may stop and join the thread (not on Windows: the loader lock is held).
bool join_at_unload();

}  // namespace upload

#endif
