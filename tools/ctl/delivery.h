// The control tool's "delivery" and "replay-rejected" requests: the upload plug-in's status file and its
// rejected/ folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

// Prints ROOT/var/outbox/delivery.json and what ROOT/var/outbox/rejected/ holds: 0, or 1 (with a line on
// stderr) when there is no status.
int print_delivery(const std::string &root);

// Moves the named files of ROOT/var/outbox/rejected/ (all of them when `names` is empty), in name order, to
// ROOT/var/outbox/replay-<20 digits>.jsonl, which the upload plug-in delivers before its segments: 0, or 1
// with a line on stderr per file that could not be moved.
int replay_rejected(const std::string &root, const std::vector<std::string> &names);

// What ROOT/var/outbox/rejected/ holds: its .jsonl files and their lines (0 and 0 when it is missing).
void count_rejected(const std::string &root, uint64_t *files, uint64_t *lines);

}  // namespace ctl
