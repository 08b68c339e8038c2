// The handler "agent": a status request is answered with the running agent's own figures, read from the
// liveness table of the base library and the asset collection library's record of its last collections.

#include "agent_health.h"

#include <chrono>
#include <cstring>

#include "agent_os.h"
#include "asset_collection_runtime.h"
#include "ipc_handler.h"
#include "json_ptr.h"
#include "utc_text.h"
#include "wyr_runtime.h"
#include "wyripc.h"

namespace agent {
namespace {

struct Started {
    const char *version = "";
    int64_t wall_ms = 0;
    int64_t mono_ms = 0;
};
Started g_started;

const char *outcome_of(int result) {
    switch (result) {
        case 0:
            return "ok";
        case -2:
            return "nothing found";
        default:
            return "failed";
    }
}

int status_slot(void *req, uint64_t req_id, uint32_t req_kind) {
    const std::string text = health_answer(g_started.version, g_started.wall_ms, g_started.mono_ms);
    if (text.empty()) return wyr_ipc_response(req, req_id, req_kind, -1, "no memory", 9);
    return wyr_ipc_response(req, req_id, req_kind, 0, text.c_str(), static_cast<uint32_t>(text.size()));
}

const ipc_handler_ops kOps = {status_slot, nullptr, nullptr, nullptr};

}  // namespace

std::string health_answer(const char *version, int64_t started_wall_ms, int64_t started_mono_ms) {
    nox::json_ptr j(cJSON_CreateObject());
    if (!j) return std::string();
    cJSON *o = j.get();
    const int64_t mono = wyr_monotonic_ms();
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    cJSON_AddStringToObject(o, "version", version);
    cJSON_AddNumberToObject(o, "pid", static_cast<double>(process_id()));
    cJSON_AddStringToObject(o, "started_time", nox::utc_millis_text(started_wall_ms).c_str());
    cJSON_AddNumberToObject(o, "started_timestamp", static_cast<double>(started_wall_ms));
    cJSON_AddNumberToObject(o, "uptime_seconds", static_cast<double>((mono - started_mono_ms) / 1000));
    cJSON_AddStringToObject(o, "answered_time", nox::utc_millis_text(wall).c_str());

    // The modules that registered for liveness: the plug-in is "host_state".
    cJSON *mods = cJSON_AddArrayToObject(o, "modules");
    wyr_module_state states[32];
    const int n = wyr_keepalive_list(states, 32);
    for (int i = 0; mods != nullptr && i < n && i < 32; i++) {
        const wyr_module_state &m = states[i];
        cJSON *e = cJSON_CreateObject();
        if (e == nullptr) break;
        const int64_t since = m.last_report_ms != 0 ? m.last_report_ms : m.registered_ms;
        cJSON_AddStringToObject(e, "name", m.name);
        cJSON_AddNumberToObject(e, "limit_seconds", m.limit_seconds);
        cJSON_AddNumberToObject(e, "silent_seconds", static_cast<double>((mono - since) / 1000));
        cJSON_AddBoolToObject(e, "reported", m.last_report_ms != 0);
        cJSON_AddBoolToObject(e, "alive", mono - since <= int64_t{m.limit_seconds} * 1000);
        cJSON_AddItemToArray(mods, e);
    }

    cJSON *runs = cJSON_AddArrayToObject(o, "collections");
    asset_collection_run last[ASSET_TYPE_COUNT];
    const int r = asset_collection_last_runs(last, ASSET_TYPE_COUNT);
    for (int i = 0; runs != nullptr && i < r; i++) {
        cJSON *e = cJSON_CreateObject();
        if (e == nullptr) break;
        const char *name = asset_type_name(last[i].type);
        cJSON_AddStringToObject(e, "type", name != nullptr ? name : "?");
        cJSON_AddStringToObject(e, "time", nox::utc_millis_text(last[i].finished_wall_ms).c_str());
        cJSON_AddNumberToObject(e, "timestamp", static_cast<double>(last[i].finished_wall_ms));
        cJSON_AddStringToObject(e, "outcome", outcome_of(last[i].result));
        cJSON_AddNumberToObject(e, "result", last[i].result);
        cJSON_AddStringToObject(e, "level", last[i].simple != 0 ? "simple" : "full");
        cJSON_AddNumberToObject(e, "duration_ms", static_cast<double>(last[i].duration_ms));
        cJSON_AddItemToArray(runs, e);
    }
    char *text = cJSON_PrintUnformatted(o);
    if (text == nullptr) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

bool register_health_handler(const char *version, int64_t started_wall_ms, int64_t started_mono_ms) {
    g_started.version = version;
    g_started.wall_ms = started_wall_ms;
    g_started.mono_ms = started_mono_ms;
    return reg_ipc_handler("agent", &kOps) == 0;
}

}  // namespace agent
