// What the three bridge units share: the loader in use and the logging macro. Each unit's log lines carry
// its own file name, so the macro lives here but expands in the unit that logs.
#ifndef HS_BRIDGE_INTERNAL_H
#define HS_BRIDGE_INTERNAL_H

#include "plugins/bridge_loader.h"
#include "wyrbase.h"

namespace hs_bridge {

// The bridges' status for a sibling that cannot be reached.
constexpr int kUnreachable = -100;

// The loader in use (the base library's unless a test set one). Only the slow, first-use paths call it.
const hs_module_loader &loader();

// The per-unit halves of hs_bridges_reset.
void reset_upload();
void reset_cap_process();
void reset_module_switch();

}  // namespace hs_bridge

#endif
