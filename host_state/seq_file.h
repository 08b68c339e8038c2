// The sequence number file and the numbering it guards: the save of the number and its load at start-up,
// and the taking of numbers by snapshots. The file always holds a mark above every number handed out, so
// numbering goes on across restarts, clean or not, and never hands out a number twice.
#ifndef HS_SEQ_FILE_H
#define HS_SEQ_FILE_H

#include <atomic>
#include <cstdint>

#include "host_state.h"

// How far ahead of the numbers handed out the file's mark is stored: one store per block, not per
// snapshot. The block doubles when one runs out before the minute's save has topped it up, and halves
// again over quiet minutes; a crash leaves a gap of at most one block.
constexpr uint64_t kSeqBlockMin = 1024;
constexpr uint64_t kSeqBlockMax = uint64_t{1} << 24;

// The minute's save: stores a mark a block ahead of seq (never below the mark already stored). 0 stored;
// -1 not stored (held back before the start-up load, or a failed step, logged).
int backup_seq_into_file(uint64_t seq);
// The stop's save: stores the exact next number, so that a clean restart leaves no gap; a number taken
// after it first stores a mark above it again. 0 stored; -1 not stored, the old mark kept.
int backup_seq_at_stop(host_state_ctx *ctx);
// 0 loaded into *seq_out; -1 not loaded, *seq_out unchanged.
int read_seq_from_file(uint64_t *seq_out);
// The start-up load into ctx->seq_id (falling back to 1), then the first mark a block ahead; saves and
// numbers are held back until it has run.
void load_seq_at_startup(host_state_ctx *ctx);
// Neither 0 nor the all-ones value: the numbers run 1 to 2^64-2, then 1 again.
inline bool seq_is_number(uint64_t n) {
    return n + 1 > 1;
}

// a comes before b in that circle (while the two lie within 2^63 of each other, as live numbers do).
inline bool seq_before(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(b - a) > 0;
}

// Every number handed out comes before it, and the file holds it (seq_file.cpp says more).
extern std::atomic<uint64_t> seq_mark;
// A number that met the mark: 0 once a mark above it is stored (or another thread stored one); -1 not.
int take_seq_id_slow(host_state_ctx *ctx, uint64_t n);

// Takes the next number for a snapshot into *out: never 0 nor the all-ones value (after 2^64-2 comes 1).
// 0 taken; -1 refused, since no mark above it could be stored (logged; the number is left as a gap).
// Inline, since every snapshot runs it: one fetch-and-add and one comparison with the mark.
inline int take_seq_id(host_state_ctx *ctx, uint64_t *out) {
    for (;;) {
        // One atomic read-and-advance: concurrent snapshots get distinct numbers.
        const uint64_t n = atomic_add_and_fetch_ptr(&ctx->seq_id, 1) - 1;
        // 0 and the all-ones value lie between 2^64-2 and 1: passed over.
        if (!seq_is_number(n)) continue;
        if (seq_before(n, seq_mark.load(std::memory_order_seq_cst)) || take_seq_id_slow(ctx, n) == 0) {
            *out = n;
            return 0;
        }
        return -1;
    }
}

#endif
