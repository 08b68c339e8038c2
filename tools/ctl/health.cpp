// host-state-ctl health and metrics. The verdict: not running when the agent's endpoint does not answer;
// degraded when the plug-in is not loaded or has stopped reporting, the sequence store fails, nothing can be
// delivered (no url, bad settings, a disk that refuses the outbox, a sender that no longer writes its
// status) or delivery has failed for longer than ten minutes, or rejected/ holds batches; else healthy.

#include "health.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "agent_layout.h"
#include "agent_os.h"
#include "delivery.h"
#include "ipc_runtime.h"
#include "utc_text.h"

namespace ctl {
namespace {

// The sender rewrites its status at least every 10 s while it runs.
constexpr int64_t kStatusStaleMs = 30000;

const cJSON *member(const cJSON *o, const char *name) {
    return o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
}

std::string text_of(const cJSON *o, const char *name) {
    const cJSON *v = member(o, name);
    return v != nullptr && cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : std::string();
}

int64_t number_of(const cJSON *o, const char *name) {
    const cJSON *v = member(o, name);
    return v != nullptr && cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : 0;
}

bool has_number(const cJSON *o, const char *name) {
    return cJSON_IsNumber(member(o, name));
}

// Epoch milliseconds of "YYYY-MM-DDTHH:MM:SS.mmmZ", the form of the status's times; false for anything else.
bool parse_utc_millis(const std::string &t, int64_t *out) {
    if (t.size() != static_cast<size_t>(nox::kUtcTextLen)) return false;
    const char *form = "dddd-dd-ddTdd:dd:dd.dddZ";
    for (size_t i = 0; i < t.size(); i++) {
        if (form[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != form[i]) return false;
    }
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; i++) v = v * 10 + (t[i] - '0');
        return v;
    };
    const int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    const int64_t days = nox::days_from_civil(num(0, 4), month, day);
    *out = ((days * 24 + hour) * 60 + minute) * 60000 + int64_t{second} * 1000 + num(20, 3);
    return true;
}

// The last success in epoch milliseconds: the number when the status has it, else its text; 0 for never.
int64_t last_success_ms(const cJSON *d) {
    if (has_number(d, "last_success_timestamp")) return number_of(d, "last_success_timestamp");
    int64_t ms = 0;
    return parse_utc_millis(text_of(d, "last_success_time"), &ms) ? ms : 0;
}

// "3 h 12 min", "4 min 5 s", "12 s".
std::string span_text(int64_t ms) {
    if (ms < 0) ms = 0;
    const int64_t s = ms / 1000;
    char buf[64];
    if (s >= 86400) {
        snprintf(buf, sizeof buf, "%" PRId64 " d %" PRId64 " h", s / 86400, s % 86400 / 3600);
    } else if (s >= 3600) {
        snprintf(buf, sizeof buf, "%" PRId64 " h %" PRId64 " min", s / 3600, s % 3600 / 60);
    } else if (s >= 60) {
        snprintf(buf, sizeof buf, "%" PRId64 " min %" PRId64 " s", s / 60, s % 60);
    } else {
        snprintf(buf, sizeof buf, "%" PRId64 " s", s);
    }
    return buf;
}

// The delivery states in which nothing reaches the receiver.
bool failing_state(const std::string &state) {
    return state == "retrying" || state == "auth_error" || state == "receiver_rejects_everything" ||
           state == "transport_error" || state == "outbox_error";
}

void add_text(cJSON *o, const char *name, const std::string &v) {
    cJSON_AddStringToObject(o, name, v.c_str());
}

void add_number(cJSON *o, const char *name, int64_t v) {
    cJSON_AddNumberToObject(o, name, static_cast<double>(v));
}

// Copies the members of `from` that the screen and the metrics show.
void copy_delivery(const cJSON *from, cJSON *to, int64_t now) {
    for (const char *name :
         {"state", "detail", "url", "url_in_use", "last_success_time", "last_error", "last_error_time",
          "failing_since_time", "oldest_queued_time", "updated_time", "hold_cause"}) {
        if (cJSON_IsString(member(from, name))) add_text(to, name, text_of(from, name));
    }
    for (const char *name : {"queued_envelopes", "queued_bytes", "accepted_envelopes", "delivered_envelopes",
                             "rejected_envelopes", "dropped_envelopes", "hold_dropped_envelopes",
                             "held_envelopes", "refused_envelopes", "last_error_timestamp",
                             "failing_since_timestamp", "oldest_queued_timestamp", "updated_timestamp"}) {
        if (has_number(from, name)) add_number(to, name, number_of(from, name));
    }
    const int64_t success = last_success_ms(from);
    if (success > 0) add_number(to, "last_success_timestamp", success);
    const int64_t oldest = number_of(from, "oldest_queued_timestamp");
    if (oldest > 0) add_number(to, "oldest_queued_age_seconds", (now - oldest) / 1000);
    const int64_t updated = number_of(from, "updated_timestamp");
    if (updated > 0) add_number(to, "status_age_seconds", (now - updated) / 1000);
}

// The delivery's problems, if any.
void delivery_problems(const HealthFacts &f, const cJSON *d, bool running, std::vector<std::string> *out) {
    if (d == nullptr) {
        if (running) out->push_back("no delivery status: " + f.delivery_missing);
        return;
    }
    const std::string state = text_of(d, "state");
    const int64_t now = f.now_ms;
    if (state == "no_url") {
        out->push_back("no url: upload.conf names no receiver, so nothing is delivered");
    } else if (state == "settings_error") {
        out->push_back("upload.conf cannot be used: " + text_of(d, "detail"));
    }
    if (!f.disk_refusal.empty())
        out->push_back("the outbox's disk is " + f.disk_refusal + ": envelopes are held in memory");
    const int64_t updated = number_of(d, "updated_timestamp");
    if (running && state != "stopped" && f.disk_refusal.empty() && updated > 0 &&
        now - updated > kStatusStaleMs)
        out->push_back("the delivery status has not been updated for " + span_text(now - updated) +
                       ": the sender is stuck");
    // Since when nothing has been delivered: the sender's own mark, else the last success.
    int64_t since = number_of(d, "failing_since_timestamp");
    if (!has_number(d, "failing_since_timestamp") && failing_state(state)) since = last_success_ms(d);
    // The sender clears its mark at a success: while it stands, a batch being sent again is still failing.
    const bool failing = has_number(d, "failing_since_timestamp") ? state != "idle" : failing_state(state);
    if (since > 0 && failing && now - since > kFailingTooLongMs) {
        std::string line = "delivery failing for " + span_text(now - since) + " (" + state + ")";
        const std::string error = text_of(d, "last_error");
        if (!error.empty()) line += ": " + error;
        out->push_back(line);
    }
    const int64_t held = number_of(d, "held_envelopes");
    if (held > 0 && f.disk_refusal.empty())
        out->push_back(std::to_string(held) + " envelopes held in memory: the outbox refused them (" +
                       text_of(d, "hold_cause") + ")");
}

}  // namespace

HealthFacts gather_health(const std::string &root, int timeout_ms) {
    HealthFacts f;
    f.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    wyr_ipc_answer a{};
    int r = wyr_ipc_call(root.c_str(), "agent", IPC_REQ_STATUS, 0, nullptr, 0, timeout_ms, &a);
    // -2: nothing listens on the endpoint. Any other answer, even a refusal, comes from a running agent.
    f.running = r != -2;
    if (r == 0 && a.status == WYR_IPC_ST_ANSWERED && a.text != nullptr) f.agent.assign(a.text, a.text_len);
    wyr_ipc_answer_free(&a);
    if (f.running) {
        a = wyr_ipc_answer{};
        r = wyr_ipc_call(root.c_str(), "host_hdl", IPC_REQ_STATUS, 0, nullptr, 0, timeout_ms, &a);
        if (r == 0 && a.status == WYR_IPC_ST_ANSWERED) {
            f.plugin_loaded = true;
            const std::string out(a.output != nullptr ? a.output : "", a.output_len);
            for (size_t at = 0; at < out.size();) {
                size_t end = out.find('\n', at);
                if (end == std::string::npos) end = out.size();
                std::string line = out.substr(at, end - at);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) f.plugin_warnings.push_back(line);
                at = end + 1;
            }
        } else if (r == 0 && a.status == WYR_IPC_ST_NO_HANDLER) {
            f.plugin_problem = "the plug-in is not loaded (no handler host_hdl)";
        } else if (r == -4) {
            f.plugin_problem = "the plug-in did not answer its status request in time";
        } else if (r == -3) {
            f.plugin_problem =
                "the agent's endpoint refused the request (it admits only the agent's own user)";
        } else {
            f.plugin_problem = "the plug-in's status request failed (" + std::to_string(r) + ", status " +
                               std::to_string(a.status) + ")";
        }
        wyr_ipc_answer_free(&a);
    }
    const std::string outbox = agent_layout::under(root, agent_layout::kOutboxRel);
    const std::string status = outbox + "/" + agent_layout::kStatusName;
    std::string text;
    uint64_t size = 0;
    constexpr size_t kStatusCap = 1 << 20;
    if (agent::read_file_part(status, 0, kStatusCap, &text, &size) && !text.empty()) {
        f.delivery = text;
    } else {
        f.delivery_missing = agent::is_file(status) ? "ROOT/" + std::string(agent_layout::kOutboxRel) + "/" +
                                                          agent_layout::kStatusName + " cannot be read"
                                                    : "the upload plug-in has not written its status yet";
    }
    if (agent::is_dir(outbox)) f.disk_refusal = agent::write_refusal(outbox);
    count_rejected(root, &f.rejected_files, &f.rejected_lines);
    return f;
}

nox::json_ptr assess_health(const HealthFacts &f) {
    nox::json_ptr j(cJSON_CreateObject());
    if (!j) return j;
    cJSON *o = j.get();
    std::vector<std::string> problems;
    add_text(o, "checked_time", nox::utc_millis_text(f.now_ms));

    const nox::json_ptr answer(f.agent.empty() ? nullptr
                                               : cJSON_ParseWithLength(f.agent.data(), f.agent.size()));
    const cJSON *ag = cJSON_IsObject(answer.get()) ? answer.get() : nullptr;
    cJSON *agent = cJSON_AddObjectToObject(o, "agent");
    cJSON_AddBoolToObject(agent, "running", f.running);
    if (ag != nullptr) {
        for (const char *name : {"version", "started_time"})
            if (cJSON_IsString(member(ag, name))) add_text(agent, name, text_of(ag, name));
        for (const char *name : {"pid", "started_timestamp", "uptime_seconds"})
            if (has_number(ag, name)) add_number(agent, name, number_of(ag, name));
    }

    cJSON *plugin = cJSON_AddObjectToObject(o, "plugin");
    cJSON_AddBoolToObject(plugin, "loaded", f.plugin_loaded);
    if (f.running) {
        if (!f.plugin_loaded) problems.push_back(f.plugin_problem);
        // Its liveness, as the agent's watch sees it: the module "host_state".
        const cJSON *mods = member(ag, "modules");
        const cJSON *mod = nullptr;
        for (const cJSON *m = mods != nullptr && cJSON_IsArray(mods) ? mods->child : nullptr; m != nullptr;
             m = m->next)
            if (text_of(m, "name") == "host_state") mod = m;
        if (mod != nullptr) {
            const bool alive = cJSON_IsTrue(member(mod, "alive"));
            cJSON_AddBoolToObject(plugin, "alive", alive);
            add_number(plugin, "silent_seconds", number_of(mod, "silent_seconds"));
            add_number(plugin, "limit_seconds", number_of(mod, "limit_seconds"));
            if (!alive)
                problems.push_back("the plug-in has not reported for " +
                                   span_text(number_of(mod, "silent_seconds") * 1000) + " (limit " +
                                   std::to_string(number_of(mod, "limit_seconds")) + " s)");
        } else if (ag != nullptr && f.plugin_loaded) {
            problems.push_back("the plug-in has not registered its liveness");
        }
    }

    cJSON *seq = cJSON_AddObjectToObject(o, "sequence_store");
    std::string seq_detail;
    for (const std::string &w : f.plugin_warnings)
        if (w.rfind("sequence store failing", 0) == 0) seq_detail = w;
    add_text(seq, "state", !f.plugin_loaded ? "unknown" : seq_detail.empty() ? "ok" : "failing");
    if (!seq_detail.empty()) {
        add_text(seq, "detail", seq_detail);
        problems.push_back(seq_detail);
    }

    const nox::json_ptr status(
        f.delivery.empty() ? nullptr : cJSON_ParseWithLength(f.delivery.data(), f.delivery.size()));
    const cJSON *d = cJSON_IsObject(status.get()) ? status.get() : nullptr;
    cJSON *delivery = cJSON_AddObjectToObject(o, "delivery");
    if (d != nullptr) {
        copy_delivery(d, delivery, f.now_ms);
    } else {
        add_text(delivery, "missing",
                 f.delivery.empty() ? f.delivery_missing : "the delivery status is not a JSON object");
    }
    if (!f.disk_refusal.empty()) add_text(delivery, "disk", f.disk_refusal);
    delivery_problems(f, d, f.running, &problems);

    cJSON *rejected = cJSON_AddObjectToObject(o, "rejected");
    add_number(rejected, "files", static_cast<int64_t>(f.rejected_files));
    add_number(rejected, "envelopes", static_cast<int64_t>(f.rejected_lines));
    if (f.rejected_files > 0)
        problems.push_back("rejected/ holds " + std::to_string(f.rejected_files) + " files (" +
                           std::to_string(f.rejected_lines) +
                           " envelopes) the receiver refused; host-state-ctl replay-rejected puts them back");

    // Each type's last collection, as the agent reports it.
    cJSON *runs = cJSON_AddArrayToObject(o, "collections");
    const cJSON *got = member(ag, "collections");
    for (const cJSON *c = got != nullptr && cJSON_IsArray(got) ? got->child : nullptr; c != nullptr;
         c = c->next)
        cJSON_AddItemToArray(runs, cJSON_Duplicate(c, 1));

    const int exit = !f.running ? kNotRunning : problems.empty() ? kHealthy : kDegraded;
    cJSON_AddStringToObject(o, "health",
                            exit == kHealthy    ? "healthy"
                            : exit == kDegraded ? "degraded"
                                                : "not running");
    cJSON_AddNumberToObject(o, "exit", exit);
    if (!f.running) problems.insert(problems.begin(), "the agent is not running");
    cJSON *list = cJSON_AddArrayToObject(o, "problems");
    for (const std::string &p : problems) cJSON_AddItemToArray(list, cJSON_CreateString(p.c_str()));
    return j;
}

std::string health_screen(const cJSON *doc) {
    std::string s;
    char line[512];
    const cJSON *agent = member(doc, "agent");
    const std::string version = text_of(agent, "version");
    s += "host-state-agent" + (version.empty() ? std::string() : " " + version) + ": " +
         text_of(doc, "health") + "\n";
    if (cJSON_IsTrue(member(agent, "running"))) {
        if (has_number(agent, "pid")) {
            snprintf(line, sizeof line, "  agent       running, pid %" PRId64 ", up %s (since %s)\n",
                     number_of(agent, "pid"), span_text(number_of(agent, "uptime_seconds") * 1000).c_str(),
                     text_of(agent, "started_time").c_str());
            s += line;
        } else {
            s += "  agent       running (it does not tell its pid and start)\n";
        }
    } else {
        s += "  agent       not running\n";
    }
    const cJSON *plugin = member(doc, "plugin");
    if (!cJSON_IsTrue(member(agent, "running"))) {
        s += "  plug-in     -\n";
    } else if (!cJSON_IsTrue(member(plugin, "loaded"))) {
        s += "  plug-in     not loaded\n";
    } else if (cJSON_IsBool(member(plugin, "alive"))) {
        snprintf(line, sizeof line, "  plug-in     %s (reported %s ago, limit %" PRId64 " s)\n",
                 cJSON_IsTrue(member(plugin, "alive")) ? "alive" : "silent",
                 span_text(number_of(plugin, "silent_seconds") * 1000).c_str(),
                 number_of(plugin, "limit_seconds"));
        s += line;
    } else {
        s += "  plug-in     loaded\n";
    }
    const cJSON *seq = member(doc, "sequence_store");
    const std::string seq_state = text_of(seq, "state");
    s += "  sequence    " + (seq_state == "ok" ? std::string("stored") : seq_state) + "\n";

    const cJSON *d = member(doc, "delivery");
    const std::string missing = text_of(d, "missing");
    if (!missing.empty()) {
        s += "  delivery    " + missing + "\n";
    } else {
        const std::string detail = text_of(d, "detail");
        s += "  delivery    " + text_of(d, "state") + (detail.empty() ? "" : ": " + detail) + "\n";
        const std::string url =
            text_of(d, "url_in_use").empty() ? text_of(d, "url") : text_of(d, "url_in_use");
        if (!url.empty()) s += "    url            " + url + "\n";
        snprintf(line, sizeof line, "    queued         %" PRId64 " envelopes, %" PRId64 " bytes",
                 number_of(d, "queued_envelopes"), number_of(d, "queued_bytes"));
        s += line;
        if (has_number(d, "oldest_queued_age_seconds"))
            s += ", the oldest sent " + span_text(number_of(d, "oldest_queued_age_seconds") * 1000) + " ago";
        s += "\n";
        const std::string success = text_of(d, "last_success_time");
        s += "    last success   " + (success.empty() ? std::string("never") : success) + "\n";
        const std::string error = text_of(d, "last_error");
        if (!error.empty()) s += "    last error     " + text_of(d, "last_error_time") + ": " + error + "\n";
        const std::string since = text_of(d, "failing_since_time");
        if (!since.empty()) s += "    failing since  " + since + "\n";
        if (!text_of(d, "disk").empty()) s += "    disk           " + text_of(d, "disk") + "\n";
        if (has_number(d, "status_age_seconds"))
            s += "    status         written " + span_text(number_of(d, "status_age_seconds") * 1000) +
                 " ago\n";
    }
    const cJSON *rej = member(doc, "rejected");
    if (number_of(rej, "files") == 0) {
        s += "  rejected    none\n";
    } else {
        snprintf(line, sizeof line, "  rejected    %" PRId64 " files, %" PRId64 " envelopes\n",
                 number_of(rej, "files"), number_of(rej, "envelopes"));
        s += line;
    }
    const cJSON *runs = member(doc, "collections");
    if (runs != nullptr && cJSON_IsArray(runs) && runs->child != nullptr) {
        s += "  last collections\n";
        for (const cJSON *c = runs->child; c != nullptr; c = c->next) {
            snprintf(line, sizeof line, "    %-22s %-24s %-6s %-13s %" PRId64 " ms\n",
                     text_of(c, "type").c_str(), text_of(c, "time").c_str(), text_of(c, "level").c_str(),
                     text_of(c, "outcome").c_str(), number_of(c, "duration_ms"));
            s += line;
        }
    }
    const cJSON *problems = member(doc, "problems");
    if (problems != nullptr && cJSON_IsArray(problems) && problems->child != nullptr) {
        s += "problems:\n";
        for (const cJSON *p = problems->child; p != nullptr; p = p->next)
            if (cJSON_IsString(p)) s += std::string("  - ") + p->valuestring + "\n";
    }
    return s;
}

namespace {

// A label value of the text format: backslash, quote and line feed escaped.
std::string label_value(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void metric(std::string &s, const char *name, const char *type, const char *help, int64_t value) {
    char line[64];
    snprintf(line, sizeof line, "%" PRId64, value);
    s += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
         line + "\n";
}

}  // namespace

std::string health_metrics(const cJSON *doc) {
    std::string s;
    const cJSON *agent = member(doc, "agent");
    const cJSON *d = member(doc, "delivery");
    metric(s, "host_state_up", "gauge", "1 when the agent answers on its endpoint, else 0.",
           cJSON_IsTrue(member(agent, "running")) ? 1 : 0);
    metric(s, "host_state_health", "gauge", "0 healthy, 1 degraded, 2 not running (host-state-ctl health).",
           number_of(doc, "exit"));
    s += "# HELP host_state_info The running agent's version.\n# TYPE host_state_info gauge\n";
    s += "host_state_info{version=\"" + label_value(text_of(agent, "version")) + "\"} 1\n";
    if (has_number(agent, "started_timestamp"))
        metric(s, "host_state_start_time_seconds", "gauge",
               "When the agent started, seconds since the epoch.",
               number_of(agent, "started_timestamp") / 1000);
    metric(s, "host_state_sequence_store_failing", "gauge", "1 while the sequence file cannot be written.",
           text_of(member(doc, "sequence_store"), "state") == "failing" ? 1 : 0);
    metric(s, "host_state_envelopes_sent_total", "counter",
           "Envelopes the plug-in handed over that the outbox took.", number_of(d, "accepted_envelopes"));
    metric(s, "host_state_envelopes_delivered_total", "counter", "Envelopes the receiver took.",
           number_of(d, "delivered_envelopes"));
    metric(s, "host_state_envelopes_rejected_total", "counter",
           "Envelopes the receiver refused for their content, put aside in rejected/.",
           number_of(d, "rejected_envelopes"));
    metric(s, "host_state_envelopes_dropped_total", "counter",
           "Envelopes dropped by the spool cap or beyond the memory hold of a refusing disk.",
           number_of(d, "dropped_envelopes") + number_of(d, "hold_dropped_envelopes"));
    metric(s, "host_state_queue_envelopes", "gauge", "Envelopes in the outbox waiting for delivery.",
           number_of(d, "queued_envelopes"));
    metric(s, "host_state_queue_bytes", "gauge", "Bytes in the outbox waiting for delivery.",
           number_of(d, "queued_bytes"));
    metric(s, "host_state_oldest_queued_age_seconds", "gauge",
           "Age of the oldest envelope waiting for delivery (0: none).",
           number_of(d, "oldest_queued_age_seconds"));
    metric(s, "host_state_last_success_time_seconds", "gauge",
           "When the receiver last took a batch, seconds since the epoch (0: never).",
           number_of(d, "last_success_timestamp") / 1000);
    metric(s, "host_state_rejected_files", "gauge", "Files in rejected/.",
           number_of(member(doc, "rejected"), "files"));
    const cJSON *runs = member(doc, "collections");
    if (runs != nullptr && cJSON_IsArray(runs) && runs->child != nullptr) {
        std::string times, failed;
        for (const cJSON *c = runs->child; c != nullptr; c = c->next) {
            const std::string label = "{type=\"" + label_value(text_of(c, "type")) + "\"} ";
            times += "host_state_last_collection_time_seconds" + label +
                     std::to_string(number_of(c, "timestamp") / 1000) + "\n";
            failed += "host_state_last_collection_failed" + label +
                      (text_of(c, "outcome") == "failed" ? "1" : "0") + "\n";
        }
        s +=
            "# HELP host_state_last_collection_time_seconds When each asset type was last collected, seconds "
            "since the epoch.\n# TYPE host_state_last_collection_time_seconds gauge\n" +
            times +
            "# HELP host_state_last_collection_failed 1 when the last collection of the type failed (not "
            "\"nothing found\").\n# TYPE host_state_last_collection_failed gauge\n" +
            failed;
    }
    return s;
}

}  // namespace ctl
