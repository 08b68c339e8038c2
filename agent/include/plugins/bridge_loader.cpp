// The loader behind the sibling bridges: the base library's, or one a test put in between.

#include <atomic>

#include "bridge_internal.h"

namespace {

const hs_module_loader kBaseLoader = {dll_open, dll_get_addr, dll_close};

// Set by tests before the bridges are used; read on every first-use path, from any thread.
std::atomic<const hs_module_loader *> g_loader{&kBaseLoader};

}  // namespace

namespace hs_bridge {

const hs_module_loader &loader() {
    return *g_loader.load(std::memory_order_acquire);
}

}  // namespace hs_bridge

extern "C" void hs_bridges_set_loader(const hs_module_loader *loader) {
    g_loader.store(loader != nullptr ? loader : &kBaseLoader, std::memory_order_release);
}

extern "C" void hs_bridges_reset(void) {
    hs_bridge::reset_upload();
    hs_bridge::reset_cap_process();
    hs_bridge::reset_module_switch();
}
