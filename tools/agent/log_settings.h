// The log settings of the agent: ROOT/etc/log.conf, read once when the agent starts.
//
//     # comments and blank lines are ignored; one `key = value` a line
//     level = info
//     rotate_size = 20M
//
// level        the most detailed severity written: crit, err, info or debug (default debug: every line)
// rotate_size  the log is rotated when it passes this many bytes; a whole number, optionally with K, M or G
//              (1024-based), from 64K to 4G (default 10M)
//
// A missing file leaves the defaults. A line that cannot be used is reported and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

struct LogSettings {
    int level = 3;                       // LOG_DEBUG
    uint64_t rotate_size = 10ull << 20;  // bytes
};

// Reads the settings text; one message per line that could not be used, naming the line.
LogSettings parse_log_settings(const std::string &text, std::vector<std::string> *problems);

}  // namespace agent
