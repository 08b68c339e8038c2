// The upload envelope: stamps the document, takes a header snapshot and wraps both into the envelope text.

#include "envelope.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "catalogue.h"
#include "host_header.h"
#include "host_state_ctx.h"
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

// Takes out of object, and deletes, every member that a reader looking name up finds first: the lookup is
// cJSON's own (cJSON_GetObjectItem, which matches names without regard to case), so a "Record_Time" that
// the document brought goes too, and no reader meets it before the stamp. The unlinking is cJSON's own
// detach: the first child's prev points at the last child.
void drop_members(cJSON *object, const char *name) {
    for (cJSON *item = cJSON_GetObjectItem(object, name); item != nullptr;
         item = cJSON_GetObjectItem(object, name)) {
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
}

const char *const kStampNames[] = {"record_time", "record_timestamp", "event_id", "event_name"};

// How many characters beyond itself a byte takes inside a JSON string as cJSON prints it: a backslash
// before the quote, the backslash and the control characters with a short form, "\u00xx" for the other
// control characters; every other byte (UTF-8 sequences included) stands as it is.
struct escape_table {
    unsigned char extra[256] = {};
    char short_form[256] = {};
    constexpr escape_table() {
        for (int c = 0; c < 32; c++) extra[c] = 5;
        const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                 {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
        for (const auto &p : pairs) {
            extra[static_cast<unsigned char>(p[0])] = 1;
            short_form[static_cast<unsigned char>(p[0])] = p[1];
        }
    }
};
constexpr escape_table kEscapes;

// Writes text into a JSON string's quotes as cJSON's printer does; returns the end of what it wrote.
char *write_escaped(char *out, const unsigned char *text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = text[i];
        if (kEscapes.extra[c] == 0) {
            *out++ = static_cast<char>(c);
        } else if (kEscapes.extra[c] == 1) {
            *out++ = '\\';
            *out++ = kEscapes.short_form[c];
        } else {
            memcpy(out, "\\u00", 4);
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 0xF];
            out += 6;
        }
    }
    return out;
}

// The envelope's text: head, the envelope printed with an empty message as its last member (so it ends
// in `""}`), with message written between those quotes. Null when it cannot be allocated; the caller
// frees the text with free, as every printed text.
char *with_message(const char *head, const char *message) {
    const size_t head_length = strlen(head);
    if (head_length < 3 || strcmp(head + head_length - 3, "\"\"}") != 0) return nullptr;
    const size_t length = strlen(message);
    const auto *bytes = reinterpret_cast<const unsigned char *>(message);
    size_t extra = 0;
    for (size_t i = 0; i < length; i++) extra += kEscapes.extra[bytes[i]];
    // Everything of head before the closing quote and brace, the message, then `"}` and the terminator.
    const size_t before = head_length - 2;
    char *text = static_cast<char *>(malloc(before + length + extra + 3));
    if (text == nullptr) return nullptr;
    memcpy(text, head, before);
    char *end = write_escaped(text + before, bytes, length);
    memcpy(end, "\"}", 3);
    return text;
}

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
    // The message member is printed empty, and the document's text written into its quotes here: it is by
    // far the largest text of the envelope, and this saves a copy of it into the member and cJSON's
    // character-by-character escaping of it.
    if (!add_text(m, "message", "")) return 1;

    const text_ptr head(cJSON_PrintUnformatted(m));
    char *send_msg = head ? with_message(head.get(), msg_str.get()) : nullptr;
    if (send_msg == nullptr) {
        WYR_LOG(LOG_ERR, "[format_info] cJSON_PrintUnformatted send_msg failed");
        return 1;
    }
    *out_text = send_msg;
    return 0;
}
