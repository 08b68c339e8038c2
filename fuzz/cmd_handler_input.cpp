// Runs one fuzz input through the command handler on fresh doubles and fresh module state, and checks the
// lines the handler owes for every input: its first line, and nothing else for a null or oversized
// message or a code outside the command table. Reads past the message are AddressSanitizer's to find.

#include "cmd_handler_input.h"

#include <cstring>
#include <memory>

#include "catalogue.h"
#include "commands.h"
#include "doubles.h"
#include "host_state.h"
#include "tables.h"
#include "test_hooks.h"

namespace {

bool in_table(uint32_t code) {
    switch (code) {
        case IPC_CMD_PRINT_HEADER:
        case IPC_CMD_PRINT_USER_HASH:
        case IPC_CMD_PRINT_USERGRP_HASH:
        case IPC_CMD_REALTIME_COLL:
        case IPC_CMD_DUMP_PROC_TYPE:
        case IPC_CMD_DUMP_WEB_SITE_LIST:
        case IPC_CMD_RESET_TIMER:
            return true;
        default:
            return code <= static_cast<uint32_t>(kLastUploadType);
    }
}

}  // namespace

std::string run_cmd_handler_input(const uint8_t *data, size_t size) {
    uint8_t head[5] = {0, 0, 0, 0, 0};
    memcpy(head, data, size < sizeof head ? size : sizeof head);
    const uint32_t raw = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                         static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    int32_t cmd = 0;
    memcpy(&cmd, &raw, sizeof cmd);
    const uint8_t flags = head[4];
    const size_t len = size > sizeof head ? size - sizeof head : 0;

    dbl::reset();
    host_state_reset_for_tests();
    if ((flags & 2) != 0) g_host_state_ctx.init_done.store(1);
    if ((flags & 4) != 0) initialize_hash_table(&g_host_state_ctx);
    dbl::state().logs.clear();

    // Exactly len bytes, no terminator.
    std::unique_ptr<char[]> msg(new char[len > 0 ? len : 1]);
    if (len > 0) memcpy(msg.get(), data + sizeof head, len);
    const bool null_msg = (flags & 1) != 0;
    host_state_cmd_handler(nullptr, 0, cmd, null_msg ? nullptr : msg.get(), static_cast<uint32_t>(len));

    const std::vector<std::string> lines = dbl::log_texts();
    const std::string first = "recv ipc cmd " + std::to_string(cmd) + "\n";
    std::string fault;
    if (lines.empty() || lines[0] != first) {
        fault = "first line is not \"" + first + "\"";
    } else if (null_msg && lines != std::vector<std::string>{first, "recv msg is null"}) {
        fault = "null message ran more than its refusal";
    } else if (!null_msg && len >= kCmdMsgSize &&
               lines != std::vector<std::string>{
                            first, "recv ipc msg len exceed, msg_size[" + std::to_string(len) + "]"}) {
        fault = "oversized message ran more than its refusal";
    } else if (!null_msg && len < kCmdMsgSize && !in_table(static_cast<uint32_t>(cmd)) && lines.size() != 1) {
        fault = "a code outside the table logged more than its first line";
    }
    dbl::reset();
    return fault;
}
