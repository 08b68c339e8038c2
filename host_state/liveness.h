// Liveness: the plug-in's registration with the agent's liveness watch and its reports, from a 30-second
// timer on the worker's loop and from feed_keepalive (exported, host_state_exports.h) during collections.
#ifndef HS_LIVENESS_H
#define HS_LIVENESS_H

#include "ky_ev.h"

int init_keepalive();
void update_timer_func(ky_timer_t *timer);
void start_liveness_timer();

#endif
