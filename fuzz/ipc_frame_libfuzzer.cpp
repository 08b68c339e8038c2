// libFuzzer entry for the IPC endpoint's request assembly (clang builds only): the same input layout and
// checks as the replaying test. Run: ipc_frame_libfuzzer fuzz/corpus/ipc_frame
#include <cstdio>
#include <cstdlib>

#include "ipc_frame_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string fault = run_ipc_frame_input(data, size);
    if (!fault.empty()) {
        fprintf(stderr, "%s\n", fault.c_str());
        abort();
    }
    return 0;
}
