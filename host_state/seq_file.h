// The sequence number file and the numbering it guards: the save of the number and its load at start-up,
// and the taking of numbers by snapshots. While the file can be written it always holds a mark above
// every number handed out, so numbering goes on across restarts, clean or not, and never hands out a
// number twice. A file that cannot be written never stops the numbering: numbers go on in memory (never
// twice within a run), the failure is logged and shown in the status answer, and the first store that
// works again puts a mark above everything handed out meanwhile.
#ifndef HS_SEQ_FILE_H
#define HS_SEQ_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host_state_ctx.h"

// How far ahead of the numbers handed out the file's mark is stored: one store per block, not per
// snapshot. The next mark is stored in the background once half a block is used, so a snapshot waits
// for the disk only when numbers go out faster than marks can be stored. The block doubles when half
// of one is used before the minute's save has topped it up, and halves again over quiet minutes; a
// crash leaves a gap of at most one block.
constexpr uint64_t kSeqBlockMin = 1024;
constexpr uint64_t kSeqBlockMax = uint64_t{1} << 24;

// The minute's save: stores a mark a block ahead of seq (never below the mark already stored). 0 stored;
// -1 not stored (held back before the start-up load, or a failed step, logged each time; a folder sync
// that failed after the replace is one, since a mark that may not survive a crash covers nothing).
int backup_seq_into_file(uint64_t seq);
// The stop's save: stores the exact next number, so that a clean restart leaves no gap; a number taken
// after it first stores a mark above it again. 0 stored (also when only the folder sync after the
// replace failed: the file holds the number); -1 not stored, the old mark kept.
int backup_seq_at_stop(host_state_ctx *ctx);
// 0 loaded into *seq_out; -1 not loaded, *seq_out unchanged.
int read_seq_from_file(uint64_t *seq_out);
// The start-up load into ctx->seq_id (falling back to 1), then the first mark a block ahead; saves and
// numbers are held back until it has run.
void load_seq_at_startup(host_state_ctx *ctx);
// Starts the thread that stores marks ahead in the background (once; later calls do nothing;
// seq_store_thread.cpp). Without it every mark is stored by the snapshot that reaches the stored one.
// 0 running; -1 not started.
int start_seq_store_thread();
// When the file cannot be written: true, with the UTC time text of the first failure of this stretch
// (TIME_TEXT_SIZE bytes) and the count of failed stores since then. False while stores work.
bool seq_store_failing(char *since, size_t since_size, uint32_t *failures);

// Neither 0 nor the all-ones value: the numbers run 1 to 2^64-2, then 1 again.
inline bool seq_is_number(uint64_t n) {
    return n + 1 > 1;
}

// a comes before b in that circle (while the two lie within 2^63 of each other, as live numbers do).
inline bool seq_before(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(b - a) > 0;
}

// Every number before it goes out at once: it lies half a block or more below the stored mark (or at
// the mark, once stores fail or the mark is exact); seq_file.cpp says more.
extern std::atomic<uint64_t> seq_refill_at;
// A number at or past seq_refill_at: asks for the next mark in the background, or, at the stored mark,
// stores it first. 0 hand it out; -1 not (only before the start-up load).
int take_seq_id_slow(host_state_ctx *ctx, uint64_t n);

// Takes the next number for a snapshot into *out: never 0 nor the all-ones value (after 2^64-2 comes 1).
// 0 taken; -1 refused (only before the start-up load has run).
// Inline, since every snapshot runs it: one fetch-and-add and one comparison.
inline int take_seq_id(host_state_ctx *ctx, uint64_t *out) {
    for (;;) {
        // One atomic read-and-advance: concurrent snapshots get distinct numbers.
        const uint64_t n = atomic_add_and_fetch_ptr(&ctx->seq_id, 1) - 1;
        // 0 and the all-ones value lie between 2^64-2 and 1: passed over.
        if (!seq_is_number(n)) continue;
        if (seq_before(n, seq_refill_at.load(std::memory_order_seq_cst)) || take_seq_id_slow(ctx, n) == 0) {
            *out = n;
            return 0;
        }
        return -1;
    }
}

#endif
