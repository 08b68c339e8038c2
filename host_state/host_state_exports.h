/* The entries the host state plug-in exports to the agent and to other plug-ins: plain C, undecorated. */
#ifndef HOST_STATE_EXPORTS_H
#define HOST_STATE_EXPORTS_H

#include <stdint.h>

#include "nox_export.h"

#ifdef HOST_STATE_BUILDING
#define HOST_STATE_API NOX_EXPORT
#else
#define HOST_STATE_API
#endif

#ifdef __cplusplus
extern "C" {
#define HOST_STATE_NOEXCEPT noexcept
#else
#define HOST_STATE_NOEXCEPT
#endif

/* Starts the plug-in's worker once and waits up to about five seconds for its start-up. 0 when the worker
 * was created (or had been already), otherwise the thread creation's status. */
HOST_STATE_API int32_t nox_host_state_init(void) HOST_STATE_NOEXCEPT;
/* Stops nothing: always -1. */
HOST_STATE_API int32_t nox_host_state_uninit(void) HOST_STATE_NOEXCEPT;
/* Progress callback for every collection: reports the module alive on the first call and every 100th. */
HOST_STATE_API void feed_keepalive(void) HOST_STATE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
