// The upload envelope: the stamps an asset document gets and the one-line JSON text that carries it to
// the management server with the host header.
#ifndef HS_ENVELOPE_H
#define HS_ENVELOPE_H

#include <cstdint>

#include <cjson/cJSON.h>

// Stamps doc and wraps it into the envelope text, which the caller releases with free. 0, or the failure's
// result (the clock's status, -102, -1, or 1 when the envelope was not made or printed).
int format_info(int32_t type, cJSON *doc, char **out_text);

#endif
