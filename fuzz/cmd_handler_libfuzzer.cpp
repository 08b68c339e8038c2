// libFuzzer entry for the IPC command handler (clang builds only): the same input layout and checks as
// the replaying test. Run: cmd_handler_libfuzzer fuzz/corpus/cmd_handler
#include <cstdio>
#include <cstdlib>

#include "cmd_handler_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string fault = run_cmd_handler_input(data, size);
    if (!fault.empty()) {
        fprintf(stderr, "%s\n", fault.c_str());
        abort();
    }
    return 0;
}
