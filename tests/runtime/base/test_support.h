// Helpers shared by the base library's tests: temporary folders, saving the agent root, reading files.
#ifndef WYRBASE_TEST_SUPPORT_H
#define WYRBASE_TEST_SUPPORT_H

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "nox_test_support.h"
#include "wyr_runtime.h"

namespace wyrtest {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() /
                    ("wyrbase_test_" + std::to_string(rd()) + "_" + std::to_string(counter++));
            std::error_code ec;
            if (fs::create_directory(path_, ec)) break;
        }
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const fs::path &path() const { return path_; }

  private:
    // Bottom-up, going on past whatever cannot be removed. Not fs::remove_all: on Windows it can loop for
    // ever over a folder that holds the open log file, whose name lingers after its deletion until the
    // library's handle is closed (the log is opened with delete sharing; Wine and older Windows keep the
    // name).
    static void remove_tree(const fs::path &p) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(p, ec))) {
            std::vector<fs::path> children;
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
                children.push_back(it->path());
            }
            for (const fs::path &child : children) remove_tree(child);
        }
        fs::remove(p, ec);
    }

    fs::path path_;
};

// Restores the agent root a test replaced.
class RootGuard {
  public:
    RootGuard() { ok_ = wyr_get_agent_root(saved_, sizeof saved_) == 0; }
    ~RootGuard() {
        if (ok_) wyr_set_agent_root(saved_);
    }
    RootGuard(const RootGuard &) = delete;
    RootGuard &operator=(const RootGuard &) = delete;

  private:
    char saved_[4096];
    bool ok_ = false;
};

// Paths cross the library's C interface as UTF-8 text; std::filesystem reads a plain char text in the
// ANSI code page on Windows, so the tests convert with u8path / u8string only.
inline fs::path from_utf8(const std::string &text) {
    return fs::u8path(text);
}
inline std::string utf8(const fs::path &p) {
    return p.u8string();
}

// ---- per OS (test_os_posix.cpp, test_os_windows.cpp) ----

// The calling thread's last error code as the base library reports it (errno on POSIX, GetLastError on
// Windows), and setting it.
int last_error();
void set_last_error(int code);

// The codes dll_open, dll_get_addr and dll_close leave for each kind of failure.
struct LoadErrors {
    int bad_name;       // not a bare file name
    int not_found;      // no such file in ROOT/bin
    int not_a_library;  // the file is there but is no library
    int no_symbol;      // dll_get_addr: the library has no such export
    int bad_argument;   // a null handle or symbol
};
LoadErrors load_errors();

// The running test program's own file, absolute.
fs::path program_path();

// Makes `link` a symbolic link to the file `target`; false, with the reason in *why, when this system or
// this process cannot make one.
bool make_file_link(const fs::path &target, const fs::path &link, std::string *why);

using nox_test::read_file;
using nox_test::read_lines;

}  // namespace wyrtest

#endif
