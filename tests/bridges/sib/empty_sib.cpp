// A library that has none of the exports the bridges look for: installed under a sibling's name, it is
// "present without the symbol".

#include "nox_export.h"

extern "C" NOX_EXPORT int nox_test_nothing_here(void) {
    return 0;
}
