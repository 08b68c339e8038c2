// The IPC command handler: the numbered commands other agent components send (on-demand collections, the
// realtime request, debug prints and dumps, the scheduler reset), and the conversions of their messages.
// The message comes from outside the plug-in: no step reads more than its given length of it.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands.h"

#include "catalogue.h"
#include "collection.h"
#include "host_header.h"
#include "scheduler.h"
#include "tables.h"
#include "web_site_list.h"

namespace {

constexpr size_t kRealtimeMsgSize = 16;
constexpr size_t kProcTypeSize = 128;

// Copies at most len characters of msg, stopping at a terminator within them, into buf of size bytes
// (at most size - 1 characters) and terminates it. Nothing past msg[len - 1] is read.
void copy_message(char *buf, size_t size, const char *msg, uint32_t len) {
    size_t n = len < size - 1 ? len : size - 1;
    if (msg == nullptr) n = 0;
    const void *nul = n > 0 ? memchr(msg, '\0', n) : nullptr;
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const char *>(nul) - msg);
    if (n > 0) memcpy(buf, msg, n);
    buf[n] = '\0';
}

// A decimal conversion with strtol's rules for a signed 32-bit result on every OS (long is 32 bits on
// Windows, 64 on Linux): white space and one sign first, stop at the first non-digit, a value beyond the
// 32-bit range gives that limit with ERANGE.
struct conversion {
    int32_t value;
    int error;    // errno after the conversion
    bool digits;  // at least one character was converted
};

conversion convert_int32(const char *text) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    int error = errno;
    if (v > INT32_MAX) {
        v = INT32_MAX;
        error = ERANGE;
    } else if (v < INT32_MIN) {
        v = INT32_MIN;
        error = ERANGE;
    }
    return conversion{static_cast<int32_t>(v), error, end != text};
}

bool conversion_failed(const conversion &c) {
    return (c.error == ERANGE && (c.value == INT32_MAX || c.value == INT32_MIN)) ||
           (c.error != 0 && c.value == 0);
}

void log_debug_end(uint32_t code) {
    WYR_LOG(LOG_INFO, "\n##################debug %d end\n\n", static_cast<int>(code));
}

}  // namespace

void realtime_coll_task(const char *msg, uint32_t len) {
    if (len >= kRealtimeMsgSize) {
        // The message need not be terminated: only a bounded copy of it is printed.
        char shown[kCmdMsgSize];
        copy_message(shown, sizeof shown, msg, len);
        WYR_LOG(LOG_ERR, "error msg: %s", shown);
        return;
    }
    char buf[kRealtimeMsgSize];
    copy_message(buf, sizeof buf, msg, len);
    const conversion c = convert_int32(buf);
    if (conversion_failed(c)) {
        WYR_LOG(LOG_ERR, "msg strtol error, errno: %d", c.error);
        return;
    }
    if (!c.digits) {
        WYR_LOG(LOG_ERR, "msg strtol error, no digits were found");
        return;
    }
    WYR_LOG(LOG_INFO, "recv msg: %s, len: %u", buf, static_cast<unsigned>(len));
    // Unsigned, so a negative number is out of range too.
    const uint32_t type = static_cast<uint32_t>(c.value);
    if (type > static_cast<uint32_t>(kLastUploadType)) {
        WYR_LOG(LOG_ERR, "recv error realtime task type: %ld", static_cast<long>(c.value));
        return;
    }
    WYR_LOG(LOG_DEBUG, "recv realtime coll task, type is %s", type_names[type]);
    if (type == E_HOST_ALL) {
        coll_run_all();
    } else {
        coll_run(static_cast<int32_t>(type), COLL_MODE_FULL);
    }
}

void dump_proc_type(const char *pid_str) {
    char type[kProcTypeSize];
    memset(type, 0, sizeof type);
    if (pid_str == nullptr) {
        WYR_LOG(LOG_ERR, "[%s] params error, pid_str is NULL", "dump_proc_type");
        return;
    }
    const conversion c = convert_int32(pid_str);
    if (conversion_failed(c)) {
        WYR_LOG(LOG_ERR, "[%s] msg strtol error, errno: %d", "dump_proc_type", c.error);
        return;
    }
    if (!c.digits) {
        WYR_LOG(LOG_ERR, "msg strtol error, no digits were found");
        return;
    }
    // Not supported on this platform: the type stays empty.
    _get_proc_type(c.value, type, sizeof type);
    WYR_LOG(LOG_INFO, "debug: proc[%ld] type is %s", static_cast<long>(c.value), type);
}

void host_state_cmd_handler(void *req, uint64_t req_id, int32_t cmd, const char *msg, uint32_t len) {
    (void)req;
    (void)req_id;
    WYR_LOG(LOG_INFO, "recv ipc cmd %d\n", cmd);
    if (msg == nullptr) {
        WYR_LOG(LOG_CRIT, "recv msg is null");
        return;
    }
    if (len >= kCmdMsgSize) {
        WYR_LOG(LOG_CRIT, "recv ipc msg len exceed, msg_size[%I32u]", len);
        return;
    }
    char copy[kCmdMsgSize];
    copy_message(copy, sizeof copy, msg, len);

    // Compared unsigned: a negative code matches nothing.
    const uint32_t code = static_cast<uint32_t>(cmd);
    if (code >= static_cast<uint32_t>(kFirstUploadType) && code <= static_cast<uint32_t>(kLastUploadType)) {
        coll_run(static_cast<int32_t>(code), COLL_MODE_FULL);
        return;
    }
    switch (code) {
        case IPC_CMD_COLL_ALL:
            coll_run_all();
            break;
        case IPC_CMD_PRINT_HEADER:
            WYR_LOG(LOG_INFO, "==start print qor_header");
            print_qor_header();
            WYR_LOG(LOG_INFO, "==end print qor_header");
            break;
        case IPC_CMD_PRINT_USER_HASH: {
            const hash_node *node = &g_host_state_ctx.user_hash_table;
            WYR_LOG(LOG_INFO, "==start print user hash\n");
            print_hash_table(hash_node_table(node), hash_node_lock(node));
            WYR_LOG(LOG_INFO, "==end print user hash\n");
            break;
        }
        case IPC_CMD_PRINT_USERGRP_HASH: {
            const hash_node *node = &g_host_state_ctx.usergrp_hash_table;
            WYR_LOG(LOG_INFO, "==start print usergrp hash\n");
            print_hash_table(hash_node_table(node), hash_node_lock(node));
            WYR_LOG(LOG_INFO, "==end print usergrp hash\n");
            break;
        }
        case IPC_CMD_REALTIME_COLL:
            realtime_coll_task(msg, len);
            break;
        case IPC_CMD_DUMP_PROC_TYPE:
            dump_proc_type(copy);
            log_debug_end(code);
            break;
        case IPC_CMD_DUMP_WEB_SITE_LIST:
            dump_web_site_list();
            log_debug_end(code);
            break;
        case IPC_CMD_RESET_TIMER:
            reset_loop_timer_count();
            log_debug_end(code);
            break;
        default:
            break;
    }
}
