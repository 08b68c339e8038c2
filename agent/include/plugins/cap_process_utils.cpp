// Bridges to the process capture plug-in. get_file_md5 and init_process_info each cache the address of
// their own export but share the module handle. A module is closed only while neither address is cached,
// so no call ever goes through an address of a closed module; the open and the lookups happen under one
// lock, so threads that meet an empty slot at once open the module once.

#include "plugins/cap_process_utils.h"

#include "bridge_internal.h"
#include "os.h"

namespace {

using md5_fn = int32_t (*)(const char *path, char *out, uint32_t out_size, int32_t zero);
using init_fn = int32_t (*)(int32_t one);

constexpr const char *kModule = "nox_cap_process.4.dll";
constexpr int kInitAttempts = 11;
constexpr uint32_t kInitRetryMs = 1000;

// Both bridges share the module: a failed lookup closes it only while the other slot is empty.
hs_bridge::module_hold g_cap_process;
hs_bridge::export_slot<md5_fn> g_get_md5_info_fn;
hs_bridge::export_slot<init_fn> g_init_process_info_fn;

const hs_bridge::target kMd5Target = {kModule, "get_md5_info", LOG_CRIT,
                                      "load cap process module failed, errno: %d\n",
                                      "load cap process symbol: get_md5_info failed, errno: %d\n"};
const hs_bridge::target kInitTarget = {kModule, "_init_process_info", LOG_CRIT,
                                       "load cap process module failed", "load cap_process symbol failed"};

int32_t init_attempt() {
    const init_fn fn =
        g_init_process_info_fn.get(g_cap_process, kInitTarget, __FILE__, __LINE__, &g_get_md5_info_fn);
    return fn != nullptr ? fn(1) : hs_bridge::kUnreachable;
}

}  // namespace

extern "C" int32_t get_file_md5(const char *path, char *md5_out) {
    const md5_fn fn =
        g_get_md5_info_fn.get(g_cap_process, kMd5Target, __FILE__, __LINE__, &g_init_process_info_fn);
    return fn != nullptr ? fn(path, md5_out, HS_MD5_TEXT_SIZE, 0) : hs_bridge::kUnreachable;
}

extern "C" int32_t init_process_info(void) {
    for (int attempt = 1;; ++attempt) {
        const int32_t status = init_attempt();
        // -100 is both "not reachable" and the plug-in's own "not ready yet": either way, try again.
        if (status != hs_bridge::kUnreachable || attempt == kInitAttempts) return status;
        os_sleep_ms(kInitRetryMs);
    }
}

namespace hs_bridge {

void reset_cap_process() {
    reset_module(g_cap_process, g_get_md5_info_fn, g_init_process_info_fn);
}

}  // namespace hs_bridge
