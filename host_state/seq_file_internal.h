// Between the units of the sequence file: the numbering and the file (seq_file.cpp), the thread that stores
// marks ahead (seq_store_thread.cpp) and the record of failed stores (seq_store_status.cpp). Nothing else
// includes it.
#ifndef HS_SEQ_FILE_INTERNAL_H
#define HS_SEQ_FILE_INTERNAL_H

#include <cstdint>

#include "host_state_ctx.h"

// ---- seq_file.cpp, called by the store thread
// --------------------------------------------------------------- One request: a mark ahead, unless another
// store has already moved the refill point past the numbers taken. Takes the save lock.
void seq_serve_store_request(host_state_ctx *ctx);

// ---- seq_store_thread.cpp
// --------------------------------------------------------------------------------------- Asks the store
// thread for a mark ahead and returns at once: an exchange, and a wake-up only when the thread sleeps. False
// when no thread serves requests (the caller then stores itself).
bool seq_store_thread_ask();
// Ends the thread of an earlier test; the next start makes a new one.
void seq_store_thread_reset_for_tests();

// ---- seq_store_status.cpp
// ----------------------------------------------------------------------------------- Who failed decides what
// is logged: a save (the minute's or the stop's) logs its failed step every time; a store of the numbering's
// own (the store thread's, a snapshot's, the start-up's first mark), retried up to once a second while the
// disk fails, logs it with the stretch's line only (the first failure, then at most once a minute).
enum class seq_store_caller { numbering, save };
// A store failed at step_line (a format with the path's %s). The caller holds the save lock.
void seq_note_store_failed(seq_store_caller caller, const char *step_line, const char *path);
// A store worked: ends a stretch of failures, with its line. The caller holds the save lock.
void seq_note_store_worked(uint64_t value);
// Stores fail (no lock: read on the snapshots' slow path).
bool seq_stores_failing();
// A retry while stores fail is due: at most one a second.
bool seq_retry_due();
void seq_store_status_reset_for_tests();

#endif
