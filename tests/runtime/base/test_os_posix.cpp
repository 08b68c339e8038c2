// POSIX side of the base library tests' helpers: errno is the last error code, and the program's own
// file comes from /proc.

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "test_support.h"

namespace wyrtest {

int last_error() {
    return errno;
}

void set_last_error(int code) {
    errno = code;
}

LoadErrors load_errors() {
    return LoadErrors{EINVAL, ENOENT, ENOEXEC, ENOENT, EINVAL};
}

fs::path program_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::path();
    return fs::path(std::string(buf, static_cast<size_t>(n)));
}

bool make_file_link(const fs::path &target, const fs::path &link, std::string *why) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) *why = ec.message();
    return !ec;
}

}  // namespace wyrtest
