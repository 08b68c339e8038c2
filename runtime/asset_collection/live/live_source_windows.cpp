/* The live source on Windows: the collectors that read the host through the platform's own interfaces are
 * still to come, so every asset type answers "nothing found" for now. */
#include "live_source.h"

namespace asset_collection {
namespace {

class live_source final : public asset_source {
  public:
    int collect(int32_t type, collect_level level, collect_context &ctx, cJSON **out) const override {
        (void)type;
        (void)level;
        (void)out;
        AC_LOG(LOG_DEBUG, "asset %s: not collected from the live host on Windows yet", ctx.type_name());
        return -2;
    }
};

}  // namespace

std::shared_ptr<const asset_source> make_live_source() {
    return std::make_shared<const live_source>();
}

}  // namespace asset_collection
