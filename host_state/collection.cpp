// The one road of an inventory: ask the asset library for the document, fill in process MD5 digests,
// wrap it in the envelope, ask the module switch, hand the text to the upload plug-in, count each outcome.
// On top of it the batch forms and the start-up collection, whose failing groups a repeating timer retries.

#include "collection.h"

#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "envelope.h"
#include "host_state_ctx.h"
#include "host_state_exports.h"
#include "md5_enrich.h"
#include "os.h"
#include "plugins/module_switch.h"
#include "plugins/upload2mgr.h"

namespace {

constexpr int32_t kCollTimeLimit = 600;
constexpr uint64_t kRetryPeriodMs = 60000;
constexpr int32_t kMaxRetries = 3;

// Owns what a run obtains; both are released when the run ends, on every path, and the heap that the
// run's peak left free goes back to the system (the plug-in idles for minutes between runs).
struct run_resources {
    cJSON *doc = nullptr;
    char *text = nullptr;
    ~run_resources() {
        if (doc != nullptr) cJSON_Delete(doc);
        free(text);
        os_release_free_memory();
    }
};

// Runs coll_run for types first..last in mode; true when any run failed.
bool run_range(int32_t first, int32_t last, uint8_t mode) {
    bool failed = false;
    for (int32_t type = first; type <= last; type++) failed |= coll_run(type, mode) != 0;
    return failed;
}

}  // namespace

int coll_run(int32_t type, uint8_t mode) {
    if (type < kFirstUploadType || type > kLastUploadType) {
        WYR_LOG(LOG_ERR, "[coll_run] params error!");
        return -1;
    }
    WYR_LOG(LOG_INFO, "start coll run %s", type_names[type]);
    if (type == E_HOST_CRON) {
        WYR_LOG(LOG_DEBUG, "windows not support E_HOST_CRON, return");
        return 0;
    }
    const char *option = mode == COLL_MODE_SIMPLE && type == E_HOST_PROCESS ? "simple_level" : nullptr;

    run_resources run;
    int got = get_assetinfo(type, &run.doc, option, kCollTimeLimit, 5, feed_keepalive);
    if (got == -2) {
        WYR_LOG(LOG_ERR, "assetinfo result is zero");
        return 0;
    }
    // A library that reports success without a document has failed all the same.
    if (got == 0 && run.doc == nullptr) got = -1;
    if (got != 0) {
        WYR_LOG(LOG_ERR, "get_assetinfo %s failed!", type_names[type]);
        count_up(run_status[type].exec_failed);
        return got;
    }

    if (mode == COLL_MODE_FULL) fill_process_md5(run.doc);

    const int formatted = format_info(type, run.doc, &run.text);
    if (formatted != 0) {
        WYR_LOG(LOG_ERR, "format_info failed!");
        count_up(run_status[type].format_msg_failed);
        return formatted;
    }

    if (!module_switch_open()) {
        WYR_LOG(LOG_DEBUG, "got msg is: %s, module_switch is closed, won't to upload.", run.text);
        return 0;
    }

    WYR_LOG(LOG_DEBUG, "upload2mgr: %s", run.text);
    count_up(run_status[type].upload_times);
    const int32_t status = upload2mgr(run.text, static_cast<uint32_t>(strlen(run.text)));
    if (status < 0) {
        count_up(run_status[type].upload_failed_times);
        WYR_LOG(status <= -100 ? LOG_ERR : LOG_DEBUG, "upload2mgr failed.[%d]\n", status);
    }
    WYR_LOG(LOG_INFO, "\t\t\t\tcoll run %s finish", type_names[type]);
    return status;
}

void coll_run_all() {
    run_range(kFirstUploadType, kLastUploadType, COLL_MODE_FULL);
}

int parse_and_upload_asset() {
    const uint32_t flags = get_upload_asset_flag();
    WYR_LOG(LOG_DEBUG, "current upload flag: %d", static_cast<int32_t>(flags));
    for (int32_t k = 0; k < 32 && (flags >> k) != 0; k++) {
        if ((flags >> k & 1u) == 0) continue;
        coll_run(k, COLL_MODE_FULL);
        WYR_LOG(LOG_DEBUG, "coll and upload type %d succ", k);
    }
    return 0;
}

// ---- start-up collection ------------------------------------------------------------------------------

int32_t coll_by_groups(int32_t groups) {
    int32_t failed = 0;
    if ((groups & COLL_GROUP_SIMPLE) != 0 && run_range(E_HOST_INFO, E_HOST_CRON, COLL_MODE_SIMPLE))
        failed |= COLL_GROUP_SIMPLE;
    WYR_LOG(LOG_INFO, "------------level simple coll finish------------");
    if ((groups & COLL_GROUP_PROCESS) != 0 && coll_run(E_HOST_PROCESS, COLL_MODE_FULL) != 0)
        failed |= COLL_GROUP_PROCESS;
    if ((groups & COLL_GROUP_APPS) != 0 && run_range(E_HOST_SOFTWARE, E_HOST_WEB_APP, COLL_MODE_FULL))
        failed |= COLL_GROUP_APPS;
    if ((groups & COLL_GROUP_PORTS) != 0 && coll_run(E_HOST_PORT_LISTENING, COLL_MODE_FULL) != 0)
        failed |= COLL_GROUP_PORTS;
    WYR_LOG(LOG_DEBUG, "coll init ret:%d", failed);
    return failed;
}

void init_coll() {
    const int32_t failed = coll_by_groups(COLL_GROUP_ALL);
    if (failed == 0) {
        WYR_LOG(LOG_INFO, "init coll success.");
        return;
    }
    auto *data = static_cast<init_coll_timer_data *>(malloc(sizeof(init_coll_timer_data)));
    if (data == nullptr) {
        WYR_LOG(LOG_CRIT, "retry init coll failed: malloc data error.");
        return;
    }
    data->retry_times = 0;
    data->failed_groups = failed;
    if (ky_timerplus_start(kRetryPeriodMs, kRetryPeriodMs, retry_init_coll_func, data) == nullptr) {
        WYR_LOG(LOG_CRIT, "retry init coll failed: timer start error.");
        free(data);
        return;
    }
    WYR_LOG(LOG_ERR, "init coll failed type:%d, start timer retry success.", failed);
}

// Runs on the worker thread, inside its loop pump, every 60 s until the groups succeed or the limit passes.
void retry_init_coll_func(ky_timer_t *timer) {
    if (timer == nullptr || timer->data == nullptr) {
        WYR_LOG(LOG_CRIT, "init coll timer is null or timer data is null");
        return;
    }
    auto *data = static_cast<init_coll_timer_data *>(timer->data);
    data->retry_times++;
    if (data->retry_times > kMaxRetries) {
        WYR_LOG(LOG_ERR, "retry init coll timer over times:%d, stop timer.", kMaxRetries);
    } else {
        WYR_LOG(LOG_INFO, "retry init coll times:%d", data->retry_times);
        data->failed_groups = coll_by_groups(data->failed_groups);
        if (data->failed_groups != 0) {
            WYR_LOG(LOG_ERR, "retry init coll failed type:%d.", data->failed_groups);
            return;
        }
        WYR_LOG(LOG_INFO, "retry init coll success");
    }
    // The record goes first; the closed timer never hands it out again.
    timer->data = nullptr;
    free(data);
    ky_timerplus_close(timer);
}
