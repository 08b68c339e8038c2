// The delivery status document (see delivery_status.h).

#include "delivery_status.h"

#include "json_ptr.h"
#include "sender.h"
#include "utc_text.h"

namespace upload {
namespace {

uint64_t number_of(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) && v->valuedouble >= 0 ? static_cast<uint64_t>(v->valuedouble) : 0;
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
    // The last error and its time stay known across a stop and a start.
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
    cJSON_AddStringToObject(o, "state", state_name(state_));
    cJSON_AddStringToObject(o, "detail", detail_.c_str());
    cJSON_AddNumberToObject(o, "queued_envelopes", static_cast<double>(f.queued_envelopes));
    cJSON_AddNumberToObject(o, "queued_bytes", static_cast<double>(f.queued_bytes));
    cJSON_AddNumberToObject(o, "segments", static_cast<double>(f.segments));
    cJSON_AddStringToObject(o, "last_attempt_time", nox::utc_millis_text(last_attempt_wall_).c_str());
    cJSON_AddStringToObject(o, "last_attempt_status", last_attempt_result_.c_str());
    cJSON_AddStringToObject(o, "last_success_time", nox::utc_millis_text(last_success_wall_).c_str());
    cJSON_AddStringToObject(o, "last_error", last_error_.c_str());
    cJSON_AddStringToObject(o, "last_error_time", nox::utc_millis_text(last_error_wall_).c_str());
    cJSON_AddNumberToObject(o, "last_error_timestamp", static_cast<double>(last_error_wall_));
    cJSON_AddStringToObject(o, "next_attempt_time", nox::utc_millis_text(next_attempt_wall_ms).c_str());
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
