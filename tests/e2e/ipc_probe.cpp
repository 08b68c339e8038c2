// A tiny IPC client for the end-to-end tests: sends one status or run-status request to the agent under a
// root and prints the answer: a first line "status=S code=C text=T", then the status output as it came.
// Usage: ipc_probe ROOT KIND (1 status, 2 run status). Exit 0 when an answer arrived.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc_runtime.h"

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[2], "1") != 0 && std::strcmp(argv[2], "2") != 0)) {
        std::fprintf(stderr, "usage: ipc_probe ROOT 1|2\n");
        return 2;
    }
    const uint32_t kind = argv[2][0] == '1' ? IPC_REQ_STATUS : IPC_REQ_RUN_STATUS;
    wyr_ipc_answer answer{};
    const int r = wyr_ipc_call(argv[1], "host_hdl", kind, 0, nullptr, 0, 10000, &answer);
    if (r != 0) {
        std::fprintf(stderr, "ipc_probe: wyr_ipc_call failed: %d\n", r);
        wyr_ipc_answer_free(&answer);
        return 1;
    }
    std::printf("status=%d code=%d text=%.*s\n", answer.status, answer.code,
                static_cast<int>(answer.text_len), answer.text != nullptr ? answer.text : "");
    if (answer.output_len > 0) std::fwrite(answer.output, 1, answer.output_len, stdout);
    wyr_ipc_answer_free(&answer);
    return 0;
}
