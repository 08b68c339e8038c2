// The log settings of the agent: ROOT/etc/log.conf, read when the agent starts and again on SIGHUP.
//
//     # comments and blank lines are ignored; one `key = value` a line (the dialect of settings_file.h)
//     level = info
//     rotate_size = 20M
//
// level        the most detailed severity written: crit, err, info or debug (default debug: every line)
// rotate_size  the log is rotated when it passes this many bytes; a whole number, optionally with K, M or G
//              (or KiB, MiB, GiB; 1024-based), from 64K to 4G (default 10M)
//
// A missing file leaves the defaults. A line that cannot be used is reported by its number (never its text)
// and changes nothing; a file with such a line and no good `level` line, or one that cannot be read, logs
// at info.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

constexpr int kFallbackLevel = 2;  // LOG_INFO

struct LogSettings {
    int level = 3;                       // LOG_DEBUG
    uint64_t rotate_size = 10ull << 20;  // bytes
    bool fell_back = false;              // level is kFallbackLevel because the file could not be used whole
};

// Reads the settings text; one message per line that could not be used, naming the line by its number.
LogSettings parse_log_settings(const std::string &text, std::vector<std::string> *problems);

// The same rules as parse_log_settings, each problem as "LINE: KEY: what is wrong" (KEY left out where the
// line has none to show), for the settings check.
std::vector<std::string> check_log_settings(const std::string &text);

}  // namespace agent
