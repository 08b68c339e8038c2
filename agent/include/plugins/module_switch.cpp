// The module switch bridge and the upload gate. The record belongs to the switch plug-in, which changes it
// while we read; each field is read in one access of its own width, and nothing is copied, so a change
// counts from the next envelope on.

#include "plugins/module_switch.h"

#include <stddef.h>
#include <stdint.h>

#include "bridge_internal.h"

namespace {

constexpr const char *kModule = "nox_module_switch.1.dll";

hs_bridge::module_hold g_module;
hs_bridge::export_slot<const unsigned char *> g_ms_conf_ptr;

// One read of a field of width T. The record is the switch plug-in's exported data, aligned for its own
// 32-bit fields, so every field at its fixed offset is naturally aligned.
template <typename T>
T read_field(const unsigned char *record, size_t offset) {
    const T *field = reinterpret_cast<const T *>(record + offset);
#if defined(__GNUC__) || defined(__clang__)
    return __atomic_load_n(field, __ATOMIC_RELAXED);
#else
    return *static_cast<const volatile T *>(field);
#endif
}

const hs_bridge::target kTarget = {kModule, "g_ms_conf", LOG_ERR, "load switch module failed, errno: %d\n",
                                   "module_switch load g_ms_conf symbol failed, errno: %d\n"};

}  // namespace

extern "C" const void *get_ms_conf(void) {
    return g_ms_conf_ptr.get(g_module, kTarget, __FILE__, __LINE__);
}

extern "C" bool module_switch_open(void) {
    const unsigned char *record = static_cast<const unsigned char *>(get_ms_conf());
    if (record == nullptr) {
        // No record to read. A missing switch plug-in must not silently drop every inventory, so the
        // envelope goes out; the reason is in the log next to the load failure above.
        WYR_LOG(LOG_ERR, "module_switch record unreachable, upload allowed");
        return true;
    }
    if (read_field<uint16_t>(record, HS_MS_IN_FORCE_OFFSET) == 0) return true;
    const int32_t selector = read_field<int32_t>(record, HS_MS_SELECTOR_OFFSET);
    const int16_t flag = read_field<int16_t>(record, selector != 0 ? HS_MS_FLAG1_OFFSET : HS_MS_FLAG0_OFFSET);
    return flag != 0;
}

namespace hs_bridge {

void reset_module_switch() {
    reset_module(g_module, g_ms_conf_ptr);
}

}  // namespace hs_bridge
