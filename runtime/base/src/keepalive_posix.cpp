// POSIX side of liveness: the caller of reg_module / update_module_time is identified by the library
// image its return address lies in (dladdr's dli_fbase), so each plug-in reports for its own module.

#include <dlfcn.h>

#include "base_internal.h"
#include "wyrbase.h"

namespace {

const void *image_of(const void *addr) {
    Dl_info info;
    if (addr == nullptr || dladdr(addr, &info) == 0) return nullptr;
    return info.dli_fbase;
}

}  // namespace

// The return address must be taken in the exported function itself: it is the caller's code address.
extern "C" int reg_module(const char *name, int limit_seconds) {
    return wyr::keepalive_register(name, limit_seconds, image_of(__builtin_return_address(0)));
}

extern "C" int update_module_time(void) {
    return wyr::keepalive_report(image_of(__builtin_return_address(0)));
}
