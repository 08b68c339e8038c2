// What the fuzz programs of file readers share: the input's container of several files, and a scratch
// folder the files are written into as a host root (or an agent root) for the reader under test.
//
// The container. An input that begins with "=== " holds files: each starts with a line "=== NAME" and its
// bytes run to the next line that begins with "=== " (the line end before it is the file's own). A line
// "=== NAME -> TARGET" makes NAME a symbolic link to TARGET (POSIX only; skipped on Windows), and a NAME
// that ends in '/' an empty folder. Any other input is one file, named by the program. NAME is a path
// inside the scratch folder: "." and ".." components and empty ones are dropped and bytes a file name
// cannot hold become '_', so a name never reaches outside it; a TARGET is kept as written, so that links
// can point anywhere, at themselves or in loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_files {

struct File {
    std::string name;         // as written in the input
    std::string bytes;        // the file's content
    std::string link_target;  // not empty: a symbolic link
    bool folder = false;
};

// At most this many files are taken from one input; the rest is ignored.
constexpr size_t kMaxFiles = 512;

// The files an input describes; an input that is no container is the one file `single_name`.
std::vector<File> split(const uint8_t *data, size_t size, const std::string &single_name);

// A name made safe as a path inside the scratch folder ("" when nothing is left of it).
std::string safe_name(const std::string &name);

// A scratch folder of this process, emptied and filled anew for each input; removed at exit.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Empties the folder and writes `files` into it (under `under`, a relative folder, when given).
    void fill(const std::vector<File> &files, const std::string &under = std::string());
    // The folder's path as a UTF-8 string with forward slashes.
    std::string root() const;

  private:
    std::filesystem::path path_;
};

}  // namespace fuzz_files
