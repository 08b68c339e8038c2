// A test library with an import of its own (nox_test_dep), resolved by the system loader when the base
// library opens this one.

#include "nox_export.h"

extern "C" int nox_test_dep_value(void);

extern "C" NOX_EXPORT int nox_test_user_value(void) {
    return nox_test_dep_value() + 1;
}
