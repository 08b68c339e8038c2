/* Where asset documents come from. Today one kind of source serves the documents of a fixture folder; live
 * collectors of the real host will be further implementations of the same interface. */
#ifndef AC_ASSET_SOURCE_H
#define AC_ASSET_SOURCE_H

#include <cstdint>
#include <filesystem>
#include <memory>

#include <cjson/cJSON.h>

#include "ac_internal.h"

namespace asset_collection {

class AssetSource {
  public:
    virtual ~AssetSource() = default;

    // Collects one asset type (1..15) into *out, a JSON object that then belongs to the caller.
    // 0: document stored; -2: nothing found; -1: failure, already logged. *out is set only on 0. A source
    // calls ctx.progress() while it works and gives up with -1 once ctx.expired() says so.
    virtual int collect(int32_t type, CollectLevel level, CollectContext &ctx, cJSON **out) const = 0;
};

// Serves DIR/<type name>.json.
std::shared_ptr<const AssetSource> make_fixture_source(std::filesystem::path dir);

}  // namespace asset_collection

#endif
