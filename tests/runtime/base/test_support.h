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
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const fs::path &path() const { return path_; }

  private:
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

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    std::vector<char> chunk(1 << 16);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        text.append(chunk.data(), static_cast<size_t>(in.gcount()));
    }
    return text;
}

// The file's lines without their '\n'; a last line without '\n' is reported with a trailing "<partial>".
inline std::vector<std::string> read_lines(const fs::path &p) {
    const std::string text = read_file(p);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(from) + "<partial>");
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

}  // namespace wyrtest

#endif
