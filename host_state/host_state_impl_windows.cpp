// The platform's fill of the account tables. This plug-in behaves as the Windows one on every OS: a fill
// only empties its table, and nothing ever puts an entry into either one.

#include "tables.h"

// The base library's clear resets every part of its table record, the entry count at byte 16 included,
// so no write into the library's record follows it here.
void update_and_fill_usr_table(xhash_t *table) {
    WYR_LOG(LOG_DEBUG, "=update_and_fill_usr_table.\n");
    xhash_clear(table);
}

void update_and_fill_usrgrp_table(xhash_t *table) {
    WYR_LOG(LOG_DEBUG, "=update_and_fill_usrgrp_table.\n");
    xhash_clear(table);
}
