// The collection run (collect, enrich, wrap, gate, upload, count) and its batch forms, and the start-up
// collection with its retries.
#pragma once

#include <cstdint>

#include "ky_ev.h"

// Modes of a collection run.
enum coll_mode : uint8_t { COLL_MODE_FULL = 1, COLL_MODE_SIMPLE = 2 };

// Groups of the start-up collection, a bit mask.
enum coll_group : int32_t {
    COLL_GROUP_SIMPLE = 1,   // types 1 to 6, simple mode
    COLL_GROUP_PROCESS = 2,  // processes, full
    COLL_GROUP_APPS = 4,     // types 7 to 12, full
    COLL_GROUP_PORTS = 8,    // listening ports, full
    COLL_GROUP_ALL = 15,
};

// The retry timer's data: how often it fired and which groups still fail.
struct init_coll_timer_data {
    int32_t retry_times;
    int32_t failed_groups;
};
static_assert(sizeof(init_coll_timer_data) == 8, "the retry record is 8 bytes");

int coll_run(int32_t type, uint8_t mode);
void coll_run_all();
int parse_and_upload_asset();

int32_t coll_by_groups(int32_t groups);
void init_coll();
void retry_init_coll_func(ky_timer_t *timer);
