// The host header: its set-up at start-up, the 1-minute refresh of its two IP texts, the snapshot that
// other plug-ins and the envelope take (get_log_qor_header_util, host_state_exports.h), and the time zone
// offset.
#ifndef HS_HOST_HEADER_H
#define HS_HOST_HEADER_H

#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

#include "host_state_ctx.h"
#include "host_state_exports.h"

int initialize_info(host_state_ctx *ctx);
int update_qor_header(host_state_ctx *ctx);
void print_qor_header();
int get_host_ip(char *buf);  // buf: 32 bytes
int get_ip_list(char *buf);  // buf: 4096 bytes
int get_tz_seconds(int64_t *out);
int get_str_from_json_dict(const cJSON *doc, const char *name, char *buf, size_t size);

// Copies of the header texts a snapshot points to, taken under the header texts' lock.
struct header_texts {
    char host_uuid[37];
    char host_ip[32];
    char ip_list[4096];
};
void copy_header_texts(const log_qor_header &snap, header_texts *out);

#endif
