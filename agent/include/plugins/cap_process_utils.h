/* Bridges to the process capture plug-in (nox_cap_process.4): the MD5 digest of a file and the plug-in's
 * start-up. Both share one module handle; the module is opened by file name on first use. */
#ifndef HS_PLUGINS_CAP_PROCESS_UTILS_H
#define HS_PLUGINS_CAP_PROCESS_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the digest text: 32 hexadecimal digits and the terminator. */
#define HS_MD5_TEXT_SIZE 33

/* The plug-in's status for the MD5 of the file at `path`; on 0, md5_out (at least HS_MD5_TEXT_SIZE bytes)
 * holds the digest as terminated text. -100 when the plug-in or its export cannot be reached. */
int32_t get_file_md5(const char *path, char *md5_out);

/* Starts the process capture plug-in: up to 11 attempts, 1000 ms apart (os_sleep_ms), while it answers
 * -100 (not ready) or cannot be reached. 0, the plug-in's other status at once, or -100 at the end. */
int32_t init_process_info(void);

#ifdef __cplusplus
}
#endif

#endif
