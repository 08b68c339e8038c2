/* Pieces shared by the files of the asset collection library: logging, the clock, the asset type table
 * and the per-call collection context that sources report progress and check the time limit through. */
#ifndef AC_INTERNAL_H
#define AC_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "asset_collection.h"
#include "wyrbase.h"

// The format comes first in __VA_ARGS__, so a call without arguments stays standard C++.
#define AC_LOG(severity, ...) error_output((severity), __FILE__, __LINE__, __VA_ARGS__)

namespace asset_collection {

constexpr int32_t k_type_count = 16;  // codes 0 (HOST_ALL) to 15 (PROC_TYPE)
constexpr int32_t k_host_all = 0;
constexpr int32_t k_host_process = 3;

// Type name of a code, or null outside 0..15.
const char *type_name(int32_t type);
// Code of a type name (exact spelling), or -1.
int32_t type_from_name(std::string_view name);

// Milliseconds of the library's monotonic clock (the steady clock unless a test replaced it).
int64_t now_ms();

enum class collect_level { full, simple };

// One get_assetinfo call as the sources see it: who to tell about progress and when to give up.
class collect_context {
  public:
    collect_context(const char *name, asset_progress_fn on_progress, int32_t time_limit_s);

    const char *type_name() const { return type_name_; }
    void progress() const {
        if (progress_ != nullptr) progress_();
    }
    // True once the time limit has passed; the first such answer logs the give-up line.
    bool expired();

  private:
    const char *type_name_;
    asset_progress_fn progress_;
    int32_t time_limit_s_;
    int64_t deadline_ms_;  // meaningful only with a positive time limit
    bool reported_ = false;
};

}  // namespace asset_collection

#endif
