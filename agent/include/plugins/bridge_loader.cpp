// The loader behind the sibling bridges: the base library's, or one a test put in between.

#include <atomic>

#include "bridge_internal.h"
#include "os.h"

namespace {

const hs_module_loader kBaseLoader = {dll_open, dll_get_addr, dll_close};

// Set by tests before the bridges are used; read on every first-use path, from any thread.
std::atomic<const hs_module_loader *> g_loader{&kBaseLoader};

}  // namespace

namespace hs_bridge {

const hs_module_loader &loader() {
    return *g_loader.load(std::memory_order_acquire);
}

void *load_locked(void **handle, const target &what, bool keep_module, const char *file, int line) {
    const hs_module_loader &ld = loader();
    if (*handle == nullptr) {
        *handle = ld.open(what.module);
        if (*handle == nullptr) {
            const int err = os_last_error();
            error_output(what.severity, file, line, what.module_failed, err);
            return nullptr;
        }
    }
    void *addr = ld.get_addr(*handle, what.symbol);
    if (addr == nullptr) {
        const int err = os_last_error();
        error_output(what.severity, file, line, what.symbol_failed, err);
        if (!keep_module) {
            ld.close(*handle);
            *handle = nullptr;
        }
    }
    return addr;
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
