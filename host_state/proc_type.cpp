// The process type query other plug-ins call: this platform has none to give.

#include "host_state_exports.h"
#include "wyrbase.h"

extern "C" int32_t _get_proc_type(int32_t pid, char *type_out, uint32_t size) noexcept {
    (void)pid;
    (void)type_out;
    (void)size;
    WYR_LOG(LOG_INFO, "windows not support _get_proc_type interface");
    return -1;
}
