/* Bridge to the upload plug-in (nox_upload2mgr.2): hands one envelope text to its `_upload2mgr`. The
 * plug-in is opened by file name on first use and stays open once its export was found. */
#ifndef HS_PLUGINS_UPLOAD2MGR_H
#define HS_PLUGINS_UPLOAD2MGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The upload plug-in's status for `text` (`length` bytes, without the terminator), or -100 when the
 * plug-in or its export cannot be reached. The text stays the caller's. */
int32_t upload2mgr(const char *text, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
