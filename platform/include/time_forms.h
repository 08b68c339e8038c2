/* The two time forms the plug-in stamps on its output, from one reading of the UTC clock. */
#ifndef NOX_TIME_FORMS_H
#define NOX_TIME_FORMS_H

#include <stdint.h>

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the time text buffer: "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ" and its terminator. */
#define TIME_TEXT_SIZE 32

/* Whole seconds from the epoch to the given UTC calendar time (its milliseconds ignored); the time zone
 * plays no part. */
int64_t utc_fields_to_epoch_seconds(const os_utc_time *t);

/* Reads the clock once: the UTC time text into text (at least TIME_TEXT_SIZE bytes) and the epoch
 * milliseconds of the same reading, whole seconds times 1000, into *ms. 0; -1 only when the
 * system clock cannot be read. */
int get_cur_timestamp(char *text, uint64_t *ms);

#ifdef __cplusplus
}
#endif

#endif
