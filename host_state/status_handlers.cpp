// The status handlers of the IPC channel: the agent's status event saves the sequence number once; the run
// statistics request writes the report, then answers.

#include "status_handlers.h"

#include "catalogue.h"
#include "host_state.h"
#include "ipc_handler.h"
#include "seq_file.h"
#include "wyripc.h"

// Called on the IPC library's threads, from registration on (before the header exists): a save asked for
// then is held back by the sequence file itself.
int host_state_status_handler(void *req, uint64_t req_id, uint32_t req_kind) {
    WYR_LOG(LOG_INFO, "host_state_status_handler");
    if (get_wyr_status() == 1) {
        // The agent is stopping: the exact next number, so that a clean restart leaves no gap.
        backup_seq_at_stop(&g_host_state_ctx);
        set_wyr_status(2);
    }
    return wyr_ipc_response(req, req_id, req_kind, 0, "recv_succ", 9);
}

// The answer goes out only after the whole report has been written into the request's status output.
int host_state_obtain_run_status(void *req, uint64_t req_id, uint32_t req_kind) {
    WYR_LOG(LOG_INFO, "==host_state_obtain_run_status");
    write_run_status_report();
    return wyr_ipc_response(req, req_id, req_kind, 0, "recv_succ", 9);
}
