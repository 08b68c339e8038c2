// The asset type catalogue: the name tables, the run statistics counters and the run-status report.

#include "catalogue.h"

#include "ipc_handler.h"
#include "test_hooks.h"

// ---- module state ---------------------------------------------------------------------------------------
// The per-type counters: advanced by whichever thread runs a collection or a header fetch, read by the
// run-status report; every access is atomic (see run_status_counters).
run_status_counters run_status[ASSET_TYPE_COUNT];

// The asset library's names (asset_collection.h), as the table the Part names.
const char *const type_names[] = {ASSET_TYPE_NAME_LIST};

const char *const display_names[] = {
    "HOST_ALL",      "Host Info",           "Host Status",   "Host Process",
    "Host User",     "Host Port Listening", "Host Cron",     "Host Software",
    "Host Database", "Host Web Service",    "Host Web Site", "Host Web Frame",
    "Host Web App",
};
static_assert(sizeof type_names / sizeof type_names[0] == ASSET_TYPE_COUNT, "one type name per code");
static_assert(sizeof display_names / sizeof display_names[0] == kDisplayNameCount,
              "one display name per code");

void write_run_status_report() {
    for (int code = 0; code < ASSET_TYPE_COUNT; code++) {
        const run_status_counters &c = run_status[code];
        status_output("host_state",
                      "==%s\nrun_times: %u\nexec_failed: %u\nformat_msg_failed: %u\nupload_times: %u\n"
                      "upload_failed_times: %u\n",
                      type_names[code], static_cast<unsigned>(c.run_times.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.exec_failed.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.format_msg_failed.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.upload_times.load(std::memory_order_relaxed)),
                      static_cast<unsigned>(c.upload_failed_times.load(std::memory_order_relaxed)));
    }
}

void catalogue_reset_for_tests() {
    for (run_status_counters &c : run_status) {
        c.run_times.store(0);
        c.exec_failed.store(0);
        c.format_msg_failed.store(0);
        c.upload_times.store(0);
        c.upload_failed_times.store(0);
    }
}
