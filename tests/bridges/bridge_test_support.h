// Helpers of the bridge and sibling tests: a temporary agent root whose bin/ the tests fill with real
// libraries, the agent log read back as lines, a counting loader between the bridges and the base
// library, and the sleeps the bridges asked for.
#ifndef BRIDGE_TEST_SUPPORT_H
#define BRIDGE_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "nox_test_support.h"

namespace bt {

namespace fs = std::filesystem;

// Paths cross the C interfaces as UTF-8.
inline std::string utf8(const fs::path &p) {
    return p.u8string();
}

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// An agent root in a temporary folder, set as the base library's root for its lifetime.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const fs::path &path() const { return dir_.path(); }
    fs::path bin() const { return path() / "bin"; }
    fs::path outbox_dir() const { return path() / agent_layout::kOutboxRel; }
    // The upload plug-in's stored lines: an earlier version's envelopes.jsonl, then the segment files in
    // name order, as one text, and as lines.
    std::vector<fs::path> outbox_files() const;
    std::string outbox_text() const;
    std::vector<std::string> outbox_lines() const;
    fs::path switch_settings() const { return path() / "etc" / "module_switch.conf"; }

    // Copies the library at `built` into bin/ as `stem` plus the platform's suffix. The copy is a new
    // file each time, so a library replaced under the same name is a different file to the loader.
    void install(const std::string &built, const std::string &stem) const;
    void uninstall(const std::string &stem) const;

  private:
    std::string saved_root_;
    bool restore_ = false;
    TempDir dir_;
};

// The first segment file the upload plug-in writes in a fresh root.
inline const std::string kFirstSegment = agent_layout::segment_name(1);

// The platform's suffix of shared libraries (".so", ".dll").
std::string library_suffix();

// The agent log of this test program (in a temporary folder), read back line by line.
struct LogLine {
    std::string severity;  // "LOG_CRIT" ...
    std::string file;      // the base name of the source file
    std::string text;      // without the trailing line end
};

class LogCapture {
  public:
    // Points the base library's log at this program's log folder (once) and marks where the test begins.
    LogCapture();
    // The lines written since the mark, optionally only those from `file`.
    std::vector<LogLine> lines(const std::string &file = std::string()) const;
    // How many of them have exactly this severity and text.
    int count(const std::string &severity, const std::string &text,
              const std::string &file = std::string()) const;

  private:
    size_t mark_ = 0;
};

using nox_test::read_file;
using nox_test::read_lines;
void write_file(const fs::path &p, const std::string &content);

// ---- the bridges' loader and sleeps (bridge tests only) ------------------------------------------------

// Counts what the bridges open and close, by module name, and can hold each open for a while so that
// threads meeting an empty slot really meet.
struct LoadCounts {
    int opens(const std::string &name) const;
    int closes(const std::string &name) const;
    int opens_total() const;
    int closes_total() const;

    std::atomic<int> open_delay_ms{0};
    mutable std::mutex mu;
    std::map<std::string, int> opens_by_name;
    std::map<std::string, int> closes_by_name;
    std::map<void *, std::string> open_handles;
};

LoadCounts &load_counts();
// Routes the bridges through the counting loader with zeroed counts (true) or back to the base library.
void use_counting_loader(bool on);

// Every os_sleep_ms the code under test made, in order (the double never sleeps).
std::vector<uint32_t> sleeps();
void clear_sleeps();

}  // namespace bt

#endif
