/* The host state plug-in's worker thread: its start-up sequence and main loop. Each job has a unit and
 * header of its own (catalogue, liveness, host_header, seq_file, envelope, collection, md5_enrich,
 * scheduler, commands, status_handlers, tables, web_site_list), and what they all share (the module
 * context, the step-result line) is in host_state_ctx.h; test-only resets are in test_hooks.h. Nothing
 * here crosses the library boundary except the entries declared in host_state_exports.h. */
#ifndef HOST_STATE_H
#define HOST_STATE_H

#include "asset_collection.h"
#include "host_state_ctx.h"
#include "host_state_exports.h"

// ---- worker thread ---------------------------------------------------------------------------------------

// The start-up sequence and everything up to the main loop, then one cycle of the loop. work_thread_func
// is the two of them, the cycle repeated for ever.
void work_thread_startup(host_state_ctx *ctx);
void work_thread_cycle(const asset_task *tasks);
unsigned work_thread_func(void *arg);

#endif
