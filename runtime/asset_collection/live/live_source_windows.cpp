/* The live source on Windows: the collectors that read the host through the platform's own interfaces are
 * still to come, so every asset type answers "nothing found" for now. */
#include "live_source.h"

namespace asset_collection {
namespace {

class LiveSource final : public AssetSource {
  public:
    int collect(int32_t type, CollectLevel level, CollectContext &ctx, cJSON **out) const override {
        (void)type;
        (void)level;
        (void)out;
        WYR_LOG(LOG_DEBUG, "asset %s: not collected from the live host on Windows yet", ctx.type_name());
        return -2;
    }
};

}  // namespace

std::shared_ptr<const AssetSource> make_live_source() {
    return std::make_shared<const LiveSource>();
}

}  // namespace asset_collection
