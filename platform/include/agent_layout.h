// The agent root's layout, named once for every program that reads or writes it: the agent host that lays
// the root out, the upload plug-in's outbox and sender, the control tool, and the tests and benchmarks.
// Paths are relative to the root and '/'-separated; names inside a folder are plain file names. The
// plug-in's own paths ("@/../var/data/...", "@/../var/log/...") are texts of the plug-in and stay there;
// the folders they land in are named here for the programs around it.
#ifndef NOX_AGENT_LAYOUT_H
#define NOX_AGENT_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace agent_layout {

// Folders below the root.
constexpr const char *kEtcRel = "etc";
constexpr const char *kDataRel = "var/data";
constexpr const char *kPluginLogRel = "var/log/agent/host_state";  // the plug-in's log folder
constexpr const char *kOutboxRel = "var/outbox";
constexpr const char *kRunRel = "var/run";  // the IPC endpoint and the lock, owner-only

// Files below the root.
constexpr const char *kPluginLogName = "host_state.log";  // in kPluginLogRel
constexpr const char *kLogSettingsRel = "etc/log.conf";
constexpr const char *kUploadSettingsRel = "etc/upload.conf";
constexpr const char *kLockName = "agent.lock";  // in kRunRel

// The outbox's files. The queue, in delivery order: replay files that host-state-ctl put back from
// rejected/, the earlier version's single file, then the segments, each group by its number.
constexpr const char *kSegmentPrefix = "segment-";
constexpr const char *kReplayPrefix = "replay-";
constexpr const char *kQueueSuffix = ".jsonl";
constexpr size_t kQueueDigits = 20;  // the number, with leading zeros, so that names sort as numbers
constexpr const char *kLegacyName = "envelopes.jsonl";
constexpr const char *kPositionName = "position";
constexpr const char *kRejectedDir = "rejected";
constexpr const char *kStatusName = "delivery.json";

// ROOT/rel.
inline std::string under(const std::string &root, const char *rel) {
    return root + "/" + rel;
}

// "<prefix><num in kQueueDigits digits>.jsonl".
inline std::string queue_file_name(const char *prefix, uint64_t num) {
    std::string digits = std::to_string(num);
    if (digits.size() < kQueueDigits) digits.insert(0, kQueueDigits - digits.size(), '0');
    return prefix + digits + kQueueSuffix;
}

inline std::string segment_name(uint64_t num) {
    return queue_file_name(kSegmentPrefix, num);
}

inline std::string replay_name(uint64_t num) {
    return queue_file_name(kReplayPrefix, num);
}

}  // namespace agent_layout

#endif
