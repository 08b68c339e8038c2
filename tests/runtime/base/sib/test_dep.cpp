// A library that another test library imports: where the loader finds it shows which folders a loaded
// library's own imports are resolved from.

#include "nox_export.h"

extern "C" NOX_EXPORT int nox_test_dep_value(void) {
    return 41;
}
