/* The host's files under the host root as the configuration readers see them (nginx, Apache: web_config.h),
 * a pacer that reports progress and watches the time limit, and the text helpers the readers use. The same
 * interface on every OS: host paths are absolute, with forward slashes; on Windows the drive is the first
 * component ("/C/nginx/conf/nginx.conf" is C:\\nginx\\conf\\nginx.conf). Implemented per OS
 * (host_files_linux.cpp, host_view_windows.cpp). */
#ifndef AC_HOST_VIEW_H
#define AC_HOST_VIEW_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ac_internal.h"

namespace asset_collection {
namespace live {

// The host's files as seen under the root: every path given here is the host's own absolute path.
class HostView {
  public:
    explicit HostView(std::string root) : root_(std::move(root)) {}

    bool is_real_root() const { return root_.empty(); }
    // The path to open for the host path `abs` ("" on Windows for a path that is not of the host form).
    std::string at(std::string_view abs) const;

    // Whole content of a regular file, at most `limit` bytes (more is a failure). False when it cannot
    // be read: gone, not permitted, not a regular file, too large (then *too_large is set, where given).
    bool read(std::string_view abs, std::string *out, size_t limit = kSmallFile,
              bool *too_large = nullptr) const;
    // Target of a symbolic link (Linux).
    bool read_link(std::string_view abs, std::string *out) const;
    // Entry names of a folder (without "." and ".."); empty when it cannot be listed.
    std::vector<std::string> list(std::string_view abs) const;
    bool is_dir(std::string_view abs) const;
    bool is_file(std::string_view abs) const;
    // Modification time in epoch seconds; false when the path cannot be looked at.
    bool mtime(std::string_view abs, int64_t *epoch_seconds) const;
    // The host path of `abs` with every link resolved, when it exists and stays inside the root.
    bool resolve(std::string_view abs, std::string *host_path) const;

    static constexpr size_t kSmallFile = 4u << 20;
    static constexpr size_t kLargeFile = 64u
                                         << 20;  // package databases, socket tables, server configurations

  private:
    std::string root_;
};

// Counts the items a collector works through: progress at least once per hundred, and the time limit.
class Pacer {
  public:
    explicit Pacer(CollectContext &ctx) : ctx_(ctx) {}
    // False once the time limit has passed: the collector gives up with -1.
    bool step() {
        if (++count_ % 50 != 0) return true;
        ctx_.progress();
        return !ctx_.expired();
    }
    bool expired() { return ctx_.expired(); }

  private:
    CollectContext &ctx_;
    uint64_t count_ = 0;
};

// Text helpers.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<std::string_view> split_fields(std::string_view line);  // on blanks and tabs
std::string_view trim(std::string_view s);
bool parse_u64(std::string_view s, uint64_t *out, int base = 10);
// A text read from the host made safe to show: NUL bytes and control characters become blanks.
std::string printable(std::string_view s);
// A path as a configuration file writes it, in the host path form of this OS: unchanged on Linux; on
// Windows "C:\\x" and "C:/x" become "/C/x" and backslashes turn into slashes.
std::string host_path_form(std::string_view config_path);

}  // namespace live
}  // namespace asset_collection

#endif
