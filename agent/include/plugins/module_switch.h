/* Bridge to the module switch plug-in (nox_module_switch.1): the address of its exported record
 * `g_ms_conf`, and the upload gate that reads the record in place for every envelope. */
#ifndef HS_PLUGINS_MODULE_SWITCH_H
#define HS_PLUGINS_MODULE_SWITCH_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte offsets of the fields the gate reads (little-endian). */
#define HS_MS_SELECTOR_OFFSET 24 /* int32: non-zero selects the flag at 76, zero the flag at 34 */
#define HS_MS_IN_FORCE_OFFSET 28 /* 16-bit: 0 means the switch does not restrict uploading */
#define HS_MS_FLAG0_OFFSET 34    /* int16: uploading allowed (non-zero) when the selector is 0 */
#define HS_MS_FLAG1_OFFSET 76    /* int16: uploading allowed (non-zero) when the selector is non-zero */

/* The switch record, or null when the switch plug-in or its record cannot be reached. */
const void *get_ms_conf(void);

/* Whether this envelope may be uploaded, from the record's fields as they are at this moment. When the
 * record cannot be reached, uploading is allowed (and logged). */
bool module_switch_open(void);

#ifdef __cplusplus
}
#endif

#endif
