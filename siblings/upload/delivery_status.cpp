// The delivery status document (see delivery_status.h).

#include "delivery_status.h"

#include <stdio.h>

#include "json_ptr.h"
#include "sender.h"
#include "utc_text.h"

namespace upload {
namespace {

uint64_t number_of(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) && v->valuedouble >= 0 ? static_cast<uint64_t>(v->valuedouble) : 0;
}

// A JSON array of texts, as cJSON_Print writes one.
std::string json_texts(const std::vector<std::string> &texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); i++) {
        out += i == 0 ? "\"" : ", \"";
        for (const unsigned char c : texts[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

const char *state_name(DeliveryState state) {
    switch (state) {
        case DeliveryState::kStarting:
            return "starting";
        case DeliveryState::kIdle:
            return "idle";
        case DeliveryState::kSending:
            return "sending";
        case DeliveryState::kRetrying:
            return "retrying";
        case DeliveryState::kAuthError:
            return "auth_error";
        case DeliveryState::kRejectsAll:
            return "receiver_rejects_everything";
        case DeliveryState::kSettingsError:
            return "settings_error";
        case DeliveryState::kNoUrl:
            return "no_url";
        case DeliveryState::kTransportError:
            return "transport_error";
        case DeliveryState::kOutboxError:
            return "outbox_error";
        case DeliveryState::kStopped:
            return "stopped";
    }
    return "?";
}

bool DeliveryStatus::set(DeliveryState state, const std::string &detail) {
    const bool changed = state != state_ || detail != detail_;
    state_ = state;
    detail_ = detail;
    return changed;
}

void DeliveryStatus::load(const std::string &text) {
    nox::json_ptr j(cJSON_ParseWithLength(text.data(), text.size()));
    if (!j) return;
    delivered_ = number_of(j.get(), "delivered_envelopes");
    delivered_batches_ = number_of(j.get(), "delivered_batches");
    rejected_ = number_of(j.get(), "rejected_envelopes");
    rejected_batches_ = number_of(j.get(), "rejected_batches");
    base_dropped_ = number_of(j.get(), "dropped_envelopes");
    base_dropped_segments_ = number_of(j.get(), "dropped_segments");
    base_refused_ = number_of(j.get(), "refused_envelopes");
    base_hold_dropped_ = number_of(j.get(), "hold_dropped_envelopes");
    base_accepted_ = number_of(j.get(), "accepted_envelopes");
    // Delivery failing with no success since stays so across a stop and a start.
    if (failing_since_wall_ == 0)
        failing_since_wall_ = static_cast<int64_t>(number_of(j.get(), "failing_since_timestamp"));
    // The last success, the last error and their times stay known across a stop and a start.
    if (last_success_wall_ == 0)
        last_success_wall_ = static_cast<int64_t>(number_of(j.get(), "last_success_timestamp"));
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(j.get(), "last_error");
    if (last_error_.empty() && e != nullptr && (e->type & 0xff) == cJSON_String &&
        e->valuestring != nullptr) {
        last_error_ = e->valuestring;
        last_error_wall_ = static_cast<int64_t>(number_of(j.get(), "last_error_timestamp"));
    }
}

std::string DeliveryStatus::render(const Figures &f, const std::string &url, int64_t next_attempt_wall_ms,
                                   int64_t now, int64_t wall, bool force) {
    // Within a second of the last write nothing is due unless forced: the document is not even made.
    if (quiet(now, force)) return std::string();
    nox::json_ptr j(cJSON_CreateObject());
    if (!j) return std::string();
    cJSON *o = j.get();
    cJSON_AddStringToObject(o, "url", url.c_str());
    cJSON_AddStringToObject(o, "url_in_use", url.c_str());
    cJSON_AddStringToObject(o, "state", state_name(state_));
    cJSON_AddStringToObject(o, "detail", detail_.c_str());
    cJSON_AddNumberToObject(o, "queued_envelopes", static_cast<double>(f.queued_envelopes));
    cJSON_AddNumberToObject(o, "queued_bytes", static_cast<double>(f.queued_bytes));
    cJSON_AddNumberToObject(o, "segments", static_cast<double>(f.segments));
    cJSON_AddStringToObject(o, "oldest_queued_time", nox::utc_millis_text(f.oldest_queued_ms).c_str());
    cJSON_AddNumberToObject(o, "oldest_queued_timestamp", static_cast<double>(f.oldest_queued_ms));
    cJSON_AddStringToObject(o, "last_attempt_time", nox::utc_millis_text(last_attempt_wall_).c_str());
    cJSON_AddStringToObject(o, "last_attempt_status", last_attempt_result_.c_str());
    cJSON_AddStringToObject(o, "last_success_time", nox::utc_millis_text(last_success_wall_).c_str());
    cJSON_AddNumberToObject(o, "last_success_timestamp", static_cast<double>(last_success_wall_));
    cJSON_AddStringToObject(o, "last_error", last_error_.c_str());
    cJSON_AddStringToObject(o, "last_error_time", nox::utc_millis_text(last_error_wall_).c_str());
    cJSON_AddNumberToObject(o, "last_error_timestamp", static_cast<double>(last_error_wall_));
    cJSON_AddStringToObject(o, "failing_since_time", nox::utc_millis_text(failing_since_wall_).c_str());
    cJSON_AddNumberToObject(o, "failing_since_timestamp", static_cast<double>(failing_since_wall_));
    cJSON_AddStringToObject(o, "next_attempt_time", nox::utc_millis_text(next_attempt_wall_ms).c_str());
    cJSON_AddNumberToObject(o, "accepted_envelopes",
                            static_cast<double>(base_accepted_ + f.accepted_envelopes));
    cJSON_AddNumberToObject(o, "delivered_envelopes", static_cast<double>(delivered_));
    cJSON_AddNumberToObject(o, "delivered_batches", static_cast<double>(delivered_batches_));
    cJSON_AddNumberToObject(o, "dropped_envelopes", static_cast<double>(base_dropped_ + f.dropped_envelopes));
    cJSON_AddNumberToObject(o, "dropped_segments",
                            static_cast<double>(base_dropped_segments_ + f.dropped_segments));
    cJSON_AddNumberToObject(o, "rejected_envelopes", static_cast<double>(rejected_));
    cJSON_AddNumberToObject(o, "rejected_batches", static_cast<double>(rejected_batches_));
    cJSON_AddNumberToObject(o, "refused_envelopes", static_cast<double>(base_refused_ + f.refused_envelopes));
    cJSON_AddStringToObject(o, "last_refusal", f.last_refusal.c_str());
    cJSON_AddStringToObject(o, "last_refusal_time", nox::utc_millis_text(f.last_refusal_ms).c_str());
    // Envelopes the disk refused (full, read-only), held in memory until it takes them.
    cJSON_AddNumberToObject(o, "held_envelopes", static_cast<double>(f.held_envelopes));
    cJSON_AddNumberToObject(o, "held_bytes", static_cast<double>(f.held_bytes));
    cJSON_AddNumberToObject(o, "memory_hold_max_bytes", static_cast<double>(f.hold_max_bytes));
    cJSON_AddStringToObject(o, "held_since_time", nox::utc_millis_text(f.held_since_ms).c_str());
    cJSON_AddStringToObject(o, "hold_cause", f.hold_cause.c_str());
    cJSON_AddNumberToObject(o, "hold_dropped_envelopes",
                            static_cast<double>(base_hold_dropped_ + f.hold_dropped_envelopes));
    char *body = cJSON_Print(o);
    if (body == nullptr) return std::string();
    std::string text(body);
    cJSON_free(body);
    // The list of urls, after url_in_use: written here, with the few cJSON functions the plug-in takes from
    // the agent's library.
    const size_t state_at = text.find("\n\t\"state\":");
    if (state_at != std::string::npos) text.insert(state_at + 1, "\t\"urls\":\t" + json_texts(urls_) + ",\n");
    // Queue figures alone change with every append: those are written at most once a second.
    const bool due = last_write_ < 0 || now - last_write_ >= kStatusHeartbeatMs ||
                     (text != last_body_ && now - last_write_ >= 1000);
    if (!force && !due) return std::string();
    last_body_ = text;
    last_write_ = now;
    // The time of this write, last, so that a reader can tell a status nobody keeps any more.
    text.erase(text.rfind('}'));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\t')) text.pop_back();
    text += ",\n\t\"updated_time\":\t\"" + nox::utc_millis_text(wall) + "\",\n\t\"updated_timestamp\":\t" +
            std::to_string(wall) + "\n}\n";
    return text;
}

}  // namespace upload
