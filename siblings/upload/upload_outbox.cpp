// The upload plug-in: accepts one envelope text per call and appends it as one line to the agent's
// outbox, ROOT/var/outbox/envelopes.jsonl, from which delivery to the management server takes it. A call
// answers 0 only once its line is on disk; a failed call leaves no trace in the file.

#include <string.h>

#include <mutex>
#include <string>

#include "nox_siblings.h"
#include "outbox.h"
#include "wyr_runtime.h"

namespace {

// Serialises appends from every thread of the process, so that lines never interleave and a failed
// append can cut the file back to its size before the call.
std::mutex g_outbox_mu;

bool is_one_line(const char *text, uint32_t len) {
    return len > 0 && memchr(text, '\n', len) == nullptr && memchr(text, '\r', len) == nullptr &&
           memchr(text, '\0', len) == nullptr;
}

}  // namespace

extern "C" int32_t _upload2mgr(int32_t one, const char *text, uint32_t len, int32_t one2) {
    if (text == nullptr || one != 1 || one2 != 1) return NOX_UPLOAD_BAD_ARGUMENT;
    if (!is_one_line(text, len)) {
        WYR_LOG(LOG_ERR, "upload refused: an envelope of %I32u bytes is not one line of text", len);
        return NOX_UPLOAD_REFUSED;
    }
    try {
        char root[4096];
        if (wyr_get_agent_root(root, sizeof root) != 0) {
            WYR_LOG(LOG_ERR, "upload failed: the agent root is unknown");
            return NOX_UPLOAD_NO_OUTBOX;
        }
        const std::string dir = std::string(root) + "/var/outbox";
        const std::string file = dir + "/envelopes.jsonl";
        int os_error = 0;
        int status;
        {
            std::lock_guard<std::mutex> lock(g_outbox_mu);
            status = outbox::append_line(dir, file, text, len, &os_error);
        }
        if (status != 0) {
            WYR_LOG(LOG_ERR, "upload failed: %s, status %d, error %d", file.c_str(), status, os_error);
        }
        return status;
    } catch (...) {
        WYR_LOG(LOG_ERR, "upload failed: out of memory");
        return NOX_UPLOAD_WRITE_FAILED;
    }
}
