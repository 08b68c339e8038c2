// The module context and the step-result log line that every unit shares.

#include "host_state_ctx.h"

host_state_ctx g_host_state_ctx{};

void log_step_result(const char *file, int line, const char *label, int ret, step_action action) {
    if (ret == 0) {
        error_output(LOG_DEBUG, file, line, "%s success. ret: %d", label, 0);
        return;
    }
    static const char *const kFormats[] = {"%s fail, ACTION_RETURN, ret: %d",
                                           "%s fail, ACTION_BREAK, ret: %d", "%s fail, ACTION_NONE, ret: %d"};
    error_output(LOG_ERR, file, line, kFormats[action], label, ret);
}
