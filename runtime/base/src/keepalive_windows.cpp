// Windows side of liveness: the caller of reg_module / update_module_time is identified by the module
// (DLL or program image) its return address lies in, so each plug-in reports for its own module.

#include <windows.h>

#include "base_internal.h"
#include "wyrbase.h"

namespace {

const void *image_of(const void *addr) {
    HMODULE module = nullptr;
    // UNCHANGED_REFCOUNT: the module is only named here, not kept loaded.
    if (addr == nullptr || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                               static_cast<LPCWSTR>(addr), &module)) {
        return nullptr;
    }
    return module;  // an HMODULE is the image's load address
}

}  // namespace

// The return address must be taken in the exported function itself: it is the caller's code address.
extern "C" int reg_module(const char *name, int limit_seconds) {
    return wyr::keepalive_register(name, limit_seconds, image_of(__builtin_return_address(0)));
}

extern "C" int update_module_time(void) {
    return wyr::keepalive_report(image_of(__builtin_return_address(0)));
}
