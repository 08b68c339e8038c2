// The asset type catalogue: the type and display names of the asset type codes, and the five run
// statistics counters of each type with the run-status report that shows them.
#ifndef HS_CATALOGUE_H
#define HS_CATALOGUE_H

#include <atomic>
#include <cstdint>

#include "asset_collection.h"

// The codes (asset_type) are the asset library's; the name tables are ours, sized at their definition.
constexpr int kDisplayNameCount = 13;  // codes 0 to 12, the ones an envelope can carry
constexpr int32_t kFirstUploadType = E_HOST_INFO;
constexpr int32_t kLastUploadType = E_HOST_WEB_APP;

extern const char *const type_names[];     // ASSET_TYPE_COUNT names
extern const char *const display_names[];  // kDisplayNameCount names

// Five counters per asset type. Collections on the worker and in IPC handler threads may advance the
// same counter at once, so each advance is one atomic add; readers want no view consistent across
// counters. They wrap at 2^32 like the plain counters they stand for.
struct run_status_counters {
    std::atomic<uint32_t> run_times;
    std::atomic<uint32_t> exec_failed;
    std::atomic<uint32_t> format_msg_failed;
    std::atomic<uint32_t> upload_times;
    std::atomic<uint32_t> upload_failed_times;
};

extern run_status_counters run_status[ASSET_TYPE_COUNT];

inline void count_up(std::atomic<uint32_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// The run-status report: one status_output block per asset type, codes 0 to 15.
void write_run_status_report();

#endif
