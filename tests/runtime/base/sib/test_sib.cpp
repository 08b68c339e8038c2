// A tiny library for the base library's tests: something dll_open can find in a temporary ROOT/bin, and
// a second library image that registers and reports liveness for itself.

#include "nox_export.h"
#include "wyrbase.h"

extern "C" NOX_EXPORT int nox_test_sib_value(void) {
    return 42;
}

// The results pass through a volatile so that the calls are never tail calls: the base library must see
// a return address inside this image.
extern "C" NOX_EXPORT int nox_test_sib_register(const char *name, int limit_seconds) {
    volatile int r = reg_module(name, limit_seconds);
    return r;
}

extern "C" NOX_EXPORT int nox_test_sib_report(void) {
    volatile int r = update_module_time();
    return r;
}
