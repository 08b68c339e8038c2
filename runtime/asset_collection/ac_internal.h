/* Pieces shared by the files of the asset collection library: the clock, the asset type names
 * and the per-call collection context that sources report progress and check the time limit through. */
#ifndef AC_INTERNAL_H
#define AC_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "asset_collection.h"
#include "wyrbase.h"

namespace asset_collection {

// Type name of a code, or null outside 0..15.
const char *type_name(int32_t type);
// Code of a type name (exact spelling), or -1.
int32_t type_from_name(std::string_view name);

// Milliseconds of the library's monotonic clock (the steady clock unless a test replaced it).
int64_t now_ms();

enum class CollectLevel { kFull, kSimple };

// One get_assetinfo call as the sources see it: who to tell about progress and when to give up.
class CollectContext {
  public:
    CollectContext(const char *name, asset_progress_fn on_progress, int32_t time_limit_s);

    const char *type_name() const { return type_name_; }
    int32_t time_limit_s() const { return time_limit_s_; }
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
