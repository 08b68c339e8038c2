// One fuzz input for the agent's log settings (log.conf): the file's bytes, parsed as the agent parses
// them at start and on a reload, and as the settings check tells their problems.
//
// What must hold: a level the log knows (crit to debug), a rotation size from 64K to 4G, every problem
// named by its line number only, and the check telling a problem exactly when the agent does.
#include <string>
#include <vector>

#include "fuzz_program.h"
#include "log_settings.h"

std::string fuzz_one(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> problems;
    const agent::LogSettings s = agent::parse_log_settings(text, &problems);
    if (s.level < 0 || s.level > 3) return "a level the log does not know: " + std::to_string(s.level);
    if (s.rotate_size < (64u << 10) || s.rotate_size > (uint64_t{4} << 30))
        return "a rotation size out of range: " + std::to_string(s.rotate_size);
    if (s.fell_back && (problems.empty() || s.level != agent::kFallbackLevel))
        return "fell back without a problem or to another level";
    for (const std::string &p : problems) {
        if (p.compare(0, 5, "line ") != 0 || p.find('\n') != std::string::npos)
            return "a problem not named by its line: " + p;
    }
    const std::vector<std::string> checked = agent::check_log_settings(text);
    if (checked.empty() != problems.empty()) return "the check and the agent disagree on the file";
    return "";
}
