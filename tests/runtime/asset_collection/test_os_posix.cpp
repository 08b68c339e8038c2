/* POSIX side of the asset collection tests' helpers: a file is kept from being read by taking away its
 * permissions, which does not change what the library's change detection looks at (size, identity,
 * modification time). Root is not stopped by permissions, so on Linux a test run as root does its file
 * access as "nobody" meanwhile (the file system identity is per thread there). */
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/fsuid.h>
#endif

#include <utility>

#include "test_support.h"

namespace ac_test {

namespace {

// Gives the file its permissions back, after going back to our own identity where that was changed.
struct PermissionsTaken {
    PermissionsTaken(std::string p, mode_t m) : path(std::move(p)), mode(m) {}
    PermissionsTaken(const PermissionsTaken &) = delete;
    PermissionsTaken &operator=(const PermissionsTaken &) = delete;
    std::string path;
    mode_t mode;
    bool as_nobody = false;
    ~PermissionsTaken() {
#ifdef __linux__
        if (as_nobody) setfsuid(0);
#endif
        ::chmod(path.c_str(), mode);
    }
};

}  // namespace

std::shared_ptr<void> block_reading(const fs::path &file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || ::chmod(file.c_str(), 0) != 0) return nullptr;
    auto taken = std::make_shared<PermissionsTaken>(file.string(), st.st_mode & 07777);
    if (geteuid() != 0) return taken;
#ifdef __linux__
    constexpr uid_t kNobody = 65534;
    setfsuid(kNobody);
    taken->as_nobody = true;
    // setfsuid answers the identity before the call: the second call tells whether the first took.
    if (setfsuid(kNobody) == static_cast<int>(kNobody)) return taken;
#endif
    return nullptr;
}

}  // namespace ac_test
