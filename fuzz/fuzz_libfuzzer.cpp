// libFuzzer entry of every nox_fuzz() program (clang builds with NOX_FUZZ only): the program's fuzz_one,
// a broken check aborts with its text. Run: <name>_libfuzzer fuzz/corpus/<name>
#include <cstdio>
#include <cstdlib>

#include "fuzz_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string fault = fuzz_one(data, size);
    if (!fault.empty()) {
        fprintf(stderr, "%s\n", fault.c_str());
        abort();
    }
    return 0;
}
