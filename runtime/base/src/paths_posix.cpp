// POSIX side of the agent root: where this library was loaded from, the current directory, and what
// makes a path absolute.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "base_internal.h"

namespace wyr {

std::string os_library_path() {
    Dl_info info;
    // Any address inside this library names it; the function's own address is the simplest one.
    if (dladdr(reinterpret_cast<void *>(&os_library_path), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

std::string os_absolute(const std::string &relative) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return std::string();
    return std::string(buf) + '/' + relative;
}

size_t os_root_prefix(const std::string &path) {
    return !path.empty() && path[0] == '/' ? 1 : 0;
}

char os_separator() {
    return '/';
}

}  // namespace wyr
