// The status handlers of the IPC channel: the agent's status event saves the sequence number once, and
// the status answer says when the sequence file cannot be written; the run statistics request writes the
// report, then answers.

#include "status_handlers.h"

#include "catalogue.h"
#include "host_state_ctx.h"
#include "ipc_handler.h"
#include "seq_file.h"
#include "time_forms.h"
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
    // A sequence file that cannot be written does not stop the envelopes, but the operator is told here.
    char since[TIME_TEXT_SIZE];
    uint32_t failures = 0;
    if (seq_store_failing(since, sizeof since, &failures))
        status_output("host_state",
                      "sequence store failing since %s (%I32u failed stores): numbers go on in memory, and a "
                      "crash may repeat them\n",
                      since, failures);
    return wyr_ipc_response(req, req_id, req_kind, 0, "recv_succ", 9);
}

// The answer goes out only after the whole report has been written into the request's status output.
int host_state_obtain_run_status(void *req, uint64_t req_id, uint32_t req_kind) {
    WYR_LOG(LOG_INFO, "==host_state_obtain_run_status");
    write_run_status_report();
    return wyr_ipc_response(req, req_id, req_kind, 0, "recv_succ", 9);
}
