// The two status slots of the plug-in's IPC handler "host_hdl": the agent's status event and the run
// statistics request. Both are called on the IPC library's threads.
#ifndef HS_STATUS_HANDLERS_H
#define HS_STATUS_HANDLERS_H

#include <cstdint>

int host_state_status_handler(void *req, uint64_t req_id, uint32_t req_kind);
int host_state_obtain_run_status(void *req, uint64_t req_id, uint32_t req_kind);

#endif
