// The parts of nox_file.h that are the same on every OS, over each OS's File.

#include <errno.h>

#include "nox_file.h"

namespace nox {

const char *file_open_text(FileOpen r) {
    switch (r) {
        case FileOpen::kOk:
            return "is open";
        case FileOpen::kMissing:
            return "does not exist";
        case FileOpen::kLink:
            return "is a symbolic link";
        case FileOpen::kNotRegular:
            return "is not a regular file";
        default:
            return "cannot be opened";
    }
}

int File::read_all(size_t max, std::string *out, int *os_error) {
    out->clear();
    char buf[16384];
    for (;;) {
        size_t n = 0;
        if (!read(buf, sizeof buf, &n, os_error)) {
            out->clear();
            return -1;
        }
        if (out->size() + n > max) {
            out->clear();
            *os_error = EFBIG;
            return -2;
        }
        out->append(buf, n);
        if (n < sizeof buf) return 1;
    }
}

int file_rewrite_in_place(const FileDir &dir, const std::string &name, const void *data, size_t len,
                          int *os_error) {
    File f;
    FileId id;
    const FileOpen r = f.open(&dir, name, kFileWrite | kFileInPlace, 0, &id, os_error);
    if (r == FileOpen::kMissing) return 0;
    if (r == FileOpen::kLink || r == FileOpen::kNotRegular) return -2;
    if (r != FileOpen::kOk) return -1;
    if (id.size != len) return 0;
    // A fresh handle stands at the start of the file.
    if (!f.write_all(data, len, os_error) || !f.sync(os_error)) return -1;
    return 1;
}

int file_read_small(const std::string &path, size_t max, std::string *out) {
    out->clear();
    File f;
    int e = 0;
    const FileOpen r = f.open(nullptr, path, kFileRead | kFileFollow, 0, nullptr, &e);
    if (r == FileOpen::kMissing) return 0;
    if (r != FileOpen::kOk) return -1;
    return f.read_all(max, out, &e) == 1 ? 1 : -1;
}

int file_read_part(const FileDir *dir, const std::string &name, uint64_t offset, size_t max, std::string *out,
                   int *os_error) {
    out->clear();
    File f;
    const FileOpen r = f.open(dir, name, kFileRead, 0, nullptr, os_error);
    if (r != FileOpen::kOk) return r == FileOpen::kMissing ? 0 : -1;
    try {
        out->resize(max);
    } catch (...) {
        *os_error = ENOMEM;
        return -1;
    }
    size_t got = 0;
    if (!f.read_at(offset, max > 0 ? &(*out)[0] : nullptr, max, &got, os_error)) {
        out->clear();
        return -1;
    }
    out->resize(got);
    return 1;
}

int file_size_of(const FileDir *dir, const std::string &name, uint64_t *size, int *os_error) {
    FileId id;
    bool link = false;
    const int r = file_stat(dir, name, false, &id, &link, os_error);
    if (r != 1) return r;
    if (link || !id.regular) {
        *os_error = EINVAL;
        return -1;
    }
    *size = id.size;
    return 1;
}

}  // namespace nox
