// POSIX side of the control tool's OS services.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ctl_os.h"

namespace ctl {

std::string program_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ctl
