// The sequence number file: the save of the next sequence number and its load at start-up, so that
// numbering goes on across restarts and never goes back.
#ifndef HS_SEQ_FILE_H
#define HS_SEQ_FILE_H

#include <cstdint>

struct host_state_ctx;

// 0 stored (or an equal or higher number is already stored by this run); -1 not stored.
int backup_seq_into_file(uint64_t seq);
// 0 loaded into *seq_out; -1 not loaded, *seq_out unchanged.
int read_seq_from_file(uint64_t *seq_out);
// The start-up load into ctx->seq_id (falling back to 1); saves are held back until it has run.
void load_seq_at_startup(host_state_ctx *ctx);

#endif
