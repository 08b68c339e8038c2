// The control tool's "health" and "metrics" requests: one verdict on the agent running under a root, drawn
// from the agent's own answer, the plug-in's status answer, the upload plug-in's status file and what
// rejected/ holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_ptr.h"

namespace ctl {

// The exit statuses of "health".
enum HealthExit { kHealthy = 0, kDegraded = 1, kNotRunning = 2 };

// Delivery failing this long, without a success in between, makes the agent degraded.
constexpr int64_t kFailingTooLongMs = 10 * 60 * 1000;

// What the verdict is drawn from: gathered by gather_health, or made up by a test.
struct HealthFacts {
    int64_t now_ms = 0;                        // the wall clock, epoch milliseconds
    bool running = false;                      // the agent's endpoint answered
    std::string agent;                         // the handler "agent"'s answer, a JSON object ("": none)
    bool plugin_loaded = false;                // the plug-in's handler answered its status request
    std::string plugin_problem;                // why it did not ("" when it did, or nothing runs)
    std::vector<std::string> plugin_warnings;  // the lines of its status output
    std::string delivery;                      // the text of the upload plug-in's delivery.json ("": none)
    std::string delivery_missing;              // why there is none
    std::string disk_refusal;                  // the outbox's disk: "full", "read-only" or ""
    uint64_t rejected_files = 0;
    uint64_t rejected_lines = 0;
};

// Asks the agent under `root` (each request waits at most timeout_ms) and reads its files.
HealthFacts gather_health(const std::string &root, int timeout_ms);

// The health document: "health" ("healthy", "degraded", "not running"), "exit" (a HealthExit), "problems"
// (a line each, the reasons of a degraded verdict), and the figures the screen and the metrics show.
nox::json_ptr assess_health(const HealthFacts &facts);

// The screen of "health" and the Prometheus text of "metrics", from the document.
std::string health_screen(const cJSON *doc);
std::string health_metrics(const cJSON *doc);

}  // namespace ctl
