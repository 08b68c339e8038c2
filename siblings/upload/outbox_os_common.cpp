// The outbox's file work that is the same on every OS, over the platform's files (nox_file.h): every system
// call of it goes through the platform's table, so tests can fail any step. Appends are one write of the
// text and its '\n', synced before success and cut back to the old size when anything failed.

#include <errno.h>

#include "nox_file.h"
#include "nox_siblings.h"
#include "outbox_os.h"
#include "outbox_os_impl.h"

namespace upload {

int Dir::file_size(const std::string &name, uint64_t *size, int *os_error) const {
    return nox::file_size_of(&file_dir(), name, size, os_error);
}

int Dir::read_at(const std::string &name, uint64_t offset, size_t max, std::string *out,
                 int *os_error) const {
    return nox::file_read_part(&file_dir(), name, offset, max, out, os_error);
}

bool Dir::replace_file(const std::string &name, const char *data, size_t len, bool durable,
                       int *os_error) const {
    return nox::file_replace(file_dir(), name, data, len, 0600, durable, os_error) == 0;
}

int Dir::rewrite_in_place(const std::string &name, const char *data, size_t len, int *os_error) const {
    return nox::file_rewrite_in_place(file_dir(), name, data, len, os_error);
}

bool Dir::remove_file(const std::string &name, int *os_error) const {
    return nox::file_remove(&file_dir(), name, os_error) >= 0;
}

bool Dir::sync(int *os_error) const {
    return nox::dir_sync(file_dir(), os_error);
}

AppendFile::AppendFile() : impl_(new Impl) {}
AppendFile::~AppendFile() = default;

bool AppendFile::is_open() const {
    return impl_->file.is_open();
}

void AppendFile::close() {
    impl_->file.close();
    size_ = 0;
}

bool AppendFile::open(const Dir &dir, const std::string &name, std::string *why, int *os_error) {
    close();
    taken_ = false;
    const std::string path = dir.path() + "/" + name;
    // Others may read (and the sender delete) the file while it is written; nobody else writes it.
    nox::FileId id;
    const nox::FileOpen r =
        impl_->file.open(&dir.file_dir(), name, nox::kFileWrite | nox::kFileCreate, 0640, &id, os_error);
    if (r != nox::FileOpen::kOk) {
        if (r == nox::FileOpen::kLink) {
            *why = path + " is a symbolic link: refused";
            taken_ = true;
        } else if (r == nox::FileOpen::kNotRegular) {
            *why = path + " is not a regular file: refused";
            taken_ = true;
        } else {
            *why = "cannot open " + path;
        }
        return false;
    }
    // A file someone else made at the name (while the folder let others write) is theirs: nothing of ours
    // goes into it.
    if (!id.owner_is_me && id.owner != 0) {
        impl_->file.close();
        *why = path + " belongs to uid " + std::to_string(id.owner) + ", not to the agent: refused";
        *os_error = EPERM;
        taken_ = true;
        return false;
    }
    // A new name survives a crash only once its folder is synced.
    if (impl_->file.created() && !dir.sync(os_error)) {
        impl_->file.close();
        *why = "cannot sync " + dir.path();
        return false;
    }
    size_ = id.size;
    return true;
}

int AppendFile::append_line(const char *text, uint32_t len, int *os_error) {
    if (!impl_->file.is_open()) {
        *os_error = EBADF;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    const int r = impl_->file.append_durable(size_, text, len, '\n', os_error);
    if (r == 1) return NOX_UPLOAD_WRITE_FAILED;
    if (r == 2) return NOX_UPLOAD_SYNC_FAILED;
    size_ += static_cast<uint64_t>(len) + 1;
    return 0;
}

int read_small_file(const std::string &path, size_t max, std::string *out) {
    return nox::file_read_small(path, max, out);
}

}  // namespace upload
