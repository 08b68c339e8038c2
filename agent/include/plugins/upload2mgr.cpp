// The upload bridge: finds `_upload2mgr` in the upload plug-in on first use and calls it from then on.
// Failures are not cached, so a plug-in that appears later is found by the next upload.

#include "plugins/upload2mgr.h"

#include "bridge_internal.h"

namespace {

using upload_fn = int32_t (*)(int32_t one, const char *text, uint32_t len, int32_t one2);

constexpr const char *kModule = "nox_upload2mgr.2.dll";

hs_bridge::module_hold g_module;
hs_bridge::export_slot<upload_fn> g_upload2mgr_fn;

const hs_bridge::target kTarget = {kModule, "_upload2mgr", LOG_CRIT,
                                   "load upload2mgr module failed, errno: %d\n",
                                   "load upload2mgr _upload2mgr symbol failed, errno: %d\n"};

}  // namespace

extern "C" int32_t upload2mgr(const char *text, uint32_t length) {
    const upload_fn fn = g_upload2mgr_fn.get(g_module, kTarget, __FILE__, __LINE__);
    if (fn == nullptr) return hs_bridge::kUnreachable;
    // Called outside the lock: uploads on several threads do not wait for one another here.
    return fn(1, text, length, 1);
}

namespace hs_bridge {

void reset_upload() {
    reset_module(g_module, g_upload2mgr_fn);
}

}  // namespace hs_bridge
