// The IPC command handler and its command codes.
#ifndef HS_COMMANDS_H
#define HS_COMMANDS_H

#include <cstdint>

// Command codes; 1 to 12 are asset type codes and collect that one type.
enum ipc_cmd : uint32_t {
    IPC_CMD_COLL_ALL = 0,
    IPC_CMD_PRINT_HEADER = 17,
    IPC_CMD_PRINT_USER_HASH = 18,
    IPC_CMD_PRINT_USERGRP_HASH = 19,
    IPC_CMD_REALTIME_COLL = 2001,
    IPC_CMD_DUMP_PROC_TYPE = 3001,
    IPC_CMD_DUMP_WEB_SITE_LIST = 3002,
    IPC_CMD_RESET_TIMER = 3003,
};
constexpr uint32_t kCmdMsgSize = 128;

// The command slot of ipc_handler_ops: runs the command to its end on the calling thread, answers nothing.
void host_state_cmd_handler(void *req, uint64_t req_id, int32_t cmd, const char *msg, uint32_t len);
// The message holds the decimal code of the asset type to collect; at most len characters of it are read.
void realtime_coll_task(const char *msg, uint32_t len);
void dump_proc_type(const char *pid_str);

#endif
