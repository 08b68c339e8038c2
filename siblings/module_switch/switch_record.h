// The module switch plug-in's record and the step that brings it up to date with the settings file; the
// per-OS watcher runs that step on load and then every 250 ms until the plug-in is unloaded.
#ifndef NOX_SWITCH_RECORD_H
#define NOX_SWITCH_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "nox_siblings.h"

namespace ms {

// Readers elsewhere read single fields at fixed offsets, each in one access, while the watcher stores
// them; hence lock-free atomics of exactly the field widths.
struct ConfRecord {
    char magic[8];                      // 0: "NOXMSW1"
    std::atomic<uint32_t> generation;   // 8: advanced by every change applied
    char reserved0[12];                 // 12
    std::atomic<int32_t> selector;      // 24: kept 0, so the flag at 34 is the one that applies
    std::atomic<uint16_t> in_force;     // 28: 1 when the settings file restricts uploading
    char reserved1[4];                  // 30
    std::atomic<int16_t> upload_flag0;  // 34: uploading allowed (selector 0)
    char reserved2[40];                 // 36
    std::atomic<int16_t> upload_flag1;  // 76: uploading allowed (selector non-zero), kept equal to 34
    char reserved3[2];                  // 78
};

static_assert(sizeof(ConfRecord) == NOX_MS_CONF_SIZE, "switch record size");
static_assert(offsetof(ConfRecord, generation) == NOX_MS_GENERATION_OFFSET, "generation offset");
static_assert(offsetof(ConfRecord, selector) == NOX_MS_SELECTOR_OFFSET, "selector offset");
static_assert(offsetof(ConfRecord, in_force) == NOX_MS_IN_FORCE_OFFSET, "in-force offset");
static_assert(offsetof(ConfRecord, upload_flag0) == NOX_MS_FLAG0_OFFSET, "flag offset (selector 0)");
static_assert(offsetof(ConfRecord, upload_flag1) == NOX_MS_FLAG1_OFFSET, "flag offset (selector non-zero)");
static_assert(sizeof(std::atomic<int32_t>) == 4 && sizeof(std::atomic<uint16_t>) == 2 &&
                  sizeof(std::atomic<int16_t>) == 2 && sizeof(std::atomic<uint32_t>) == 4,
              "atomics as wide as the fields");
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint16_t>::is_always_lock_free &&
                  std::atomic<int16_t>::is_always_lock_free,
              "fields readable in one plain access");

// Reads ROOT/etc/module_switch.conf and applies what changed since the last call. Safe to call from any
// thread; calls are serialised.
void poll_settings();

// The watcher's period.
constexpr int kPollMs = 250;

}  // namespace ms

extern "C" NOX_SIBLING_API ms::ConfRecord g_ms_conf;

#endif
