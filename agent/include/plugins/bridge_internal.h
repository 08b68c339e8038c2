// What the three bridge units share: the loader in use and the one first-use path that opens a sibling
// module and looks up an export in it. Each unit's log lines carry its own file name and line.
#ifndef HS_BRIDGE_INTERNAL_H
#define HS_BRIDGE_INTERNAL_H

#include "plugins/bridge_loader.h"
#include "wyrbase.h"

namespace hs_bridge {

// The bridges' status for a sibling that cannot be reached.
constexpr int kUnreachable = -100;

// The loader in use (the base library's unless a test set one). Only the slow, first-use paths call it.
const hs_module_loader &loader();

// What one bridge looks up, and the lines it logs when it cannot, both at `severity`. Each format is given
// the OS error code, which it may show with one %d.
struct target {
    const char *module;  // the sibling's file name, as dll_open takes it
    const char *symbol;  // the export looked up in it
    int severity;
    const char *module_failed;  // the module could not be opened
    const char *symbol_failed;  // the module has no such export
};

// The first-use path of every bridge, called under the bridge's lock: opens the module unless *handle
// already holds it open, and looks up the export. The address, or null with the failure logged as coming
// from file:line. A module whose export is missing is closed again and *handle cleared, unless
// `keep_module` (another export of it is cached and in use).
void *load_locked(void **handle, const target &what, bool keep_module, const char *file, int line);

// The per-unit halves of hs_bridges_reset.
void reset_upload();
void reset_cap_process();
void reset_module_switch();

}  // namespace hs_bridge

#endif
