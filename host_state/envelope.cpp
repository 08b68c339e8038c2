// The upload envelope: stamps the document, takes a header snapshot and wraps both into the envelope text.

#include "envelope.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "catalogue.h"
#include "host_header.h"
#include "host_state.h"
#include "json_ptr.h"
#include "time_forms.h"

namespace {

struct text_deleter {
    void operator()(char *p) const { free(p); }
};
using nox::json_ptr;
using text_ptr = std::unique_ptr<char, text_deleter>;

// Adds a member made in the holder's allocation context. False, logged, when the item or its name could
// not be allocated; the holder is then left without it.
bool add_member(cJSON *holder, const char *name, cJSON *item) {
    if (item != nullptr && cJSON_AddItemToObject(holder, name, item)) return true;
    cJSON_Delete(item);
    WYR_LOG(LOG_ERR, "[format_info] create item %s failed", name);
    return false;
}

bool add_text(cJSON *holder, const char *name, const char *text) {
    return add_member(holder, name, cJSON_CreateString2(text, wyr_json_alloc_ctx(holder)));
}

// Every real date's millisecond count is far below 2^53, so the double holds it exactly; the conversion is
// from the unsigned value, never through a signed one.
bool add_ms(cJSON *holder, const char *name, uint64_t ms) {
    return add_member(holder, name, cJSON_CreateNumber2(static_cast<double>(ms), wyr_json_alloc_ctx(holder)));
}

// Takes every member called name (the exact name) out of object and deletes it. The unlinking is cJSON's
// own detach: the first child's prev points at the last child.
void drop_members(cJSON *object, const char *name) {
    cJSON *item = object->child;
    while (item != nullptr) {
        cJSON *next = item->next;
        if (item->string != nullptr && strcmp(item->string, name) == 0) {
            if (item != object->child) item->prev->next = item->next;
            if (item->next != nullptr) item->next->prev = item->prev;
            if (item == object->child) {
                object->child = item->next;
            } else if (item->next == nullptr) {
                object->child->prev = item->prev;
            }
            item->prev = nullptr;
            item->next = nullptr;
            cJSON_Delete(item);
        }
        item = next;
    }
}

const char *const kStampNames[] = {"record_time", "record_timestamp", "event_id", "event_name"};

}  // namespace

int format_info(int32_t type, cJSON *doc, char **out_text) {
    // The name tables have entries for the uploadable types only; nothing else may index them.
    if (type < kFirstUploadType || type > kLastUploadType || !wyr_json_is_object(doc) ||
        out_text == nullptr) {
        WYR_LOG(LOG_ERR, "[format_info] bad arguments, type: %d", type);
        return 1;
    }
    char record_time[TIME_TEXT_SIZE];
    uint64_t record_ms = 0;
    const int clock = get_cur_timestamp(record_time, &record_ms);
    if (clock != 0) {
        HS_STEP("get_cur_timestamp", clock, ACTION_RETURN);
        return clock;
    }
    HS_STEP("get_cur_timestamp", 0, ACTION_RETURN);

    // Each stamp is single and last: a member of the same name that the document brought is taken out
    // first, so that no reader meets the document's own value before the stamp.
    for (const char *name : kStampNames) drop_members(doc, name);
    // The stamps stay in the document whatever happens next. A stamp that cannot be allocated fails the
    // build before it takes a number: an envelope without its stamps is of no use to the server.
    if (!add_text(doc, "record_time", record_time) || !add_ms(doc, "record_timestamp", record_ms) ||
        !add_text(doc, "event_id", type_names[type]) || !add_text(doc, "event_name", display_names[type]))
        return 1;

    log_qor_header snap{};
    const int got = get_log_qor_header_util(&snap);
    if (got != 0) {
        WYR_LOG(LOG_ERR, "get_log_qor_header_util failed!");
        return got;
    }

    const json_ptr all_msg(cJSON_CreateObject());
    if (!all_msg) {
        WYR_LOG(LOG_ERR, "[format_info] cJSON_CreateObject all_msg failed");
        return 1;
    }
    // Room for all 20 digits of any 64-bit number.
    char seq_text[32];
    str_snprintf(seq_text, sizeof seq_text, "%I64u", snap.seq_id);
    // The refresh may be rewriting the IP texts: copy them out under the header's lock, then build.
    header_texts texts;
    copy_header_texts(snap, &texts);

    cJSON *m = all_msg.get();
    if (!add_text(m, "send_time", snap.time_str) || !add_ms(m, "send_timestamp", snap.time_ms) ||
        !add_text(m, "host_uuid", texts.host_uuid) || !add_text(m, "host_ip", texts.host_ip) ||
        !add_text(m, "ip_list", texts.ip_list) || !add_text(m, "seq_id", seq_text) ||
        !add_text(m, "app_name", "brim-windows"))
        return 1;

    const text_ptr msg_str(cJSON_PrintUnformatted(doc));
    if (!msg_str) {
        WYR_LOG(LOG_CRIT, "print msg_str error");
        return 1;
    }
    if (!add_text(m, "message", msg_str.get())) return 1;

    char *send_msg = cJSON_PrintUnformatted(m);
    if (send_msg == nullptr) {
        WYR_LOG(LOG_ERR, "[format_info] cJSON_PrintUnformatted send_msg failed");
        return 1;
    }
    *out_text = send_msg;
    return 0;
}
