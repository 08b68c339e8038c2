// The sequence number file "@/../var/data/seq_temp.log": saves replace it atomically and are serialised;
// the start-up load falls back to 1 and removes a file it cannot read.

#include "seq_file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host_state.h"
#include "os.h"
#include "test_hooks.h"

static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "strtoull converts all 64 bits");

namespace {

// ---- module state -----------------------------------------------------------------------------------------
// The sequence file's save state, all guarded by seq_save_mutex, which every save holds from its first
// check to its last write so that saves from the worker and from IPC threads never interleave.
// seq_loaded: set once the start-up load has run; saves before it are held back, since the number in
// memory is not the stored one yet. seq_floor: the number in force after the load, then the highest one
// stored by a completed save; a lower (stale) number is never written, so the file never goes backwards.
std::mutex seq_save_mutex;
bool seq_loaded = false;
uint64_t seq_floor = 0;

const char kSeqPath[] = "@/../var/data/seq_temp.log";
constexpr size_t kPathSize = 260;
constexpr size_t kSeqTextSize = 32;

}  // namespace

int backup_seq_into_file(uint64_t seq) {
    WYR_LOG(LOG_DEBUG, "=backup_seq_into_file\n");
    WYR_LOG(LOG_DEBUG, "seq %I64u\n", seq);
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) {
        WYR_LOG(LOG_INFO, "backup_seq_into_file held back: the stored sequence number is not loaded yet\n");
        return -1;
    }
    if (seq < seq_floor) {
        // A save that read the number before a later save stored a higher one: the file already holds
        // more than this, and must not go back.
        WYR_LOG(LOG_DEBUG, "seq %I64u is below the stored %I64u, file kept\n", seq, seq_floor);
        return 0;
    }
    char path[kPathSize];
    memset(path, 0, sizeof path);
    dirutils_path_transform(kSeqPath, path, sizeof path);
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    str_snprintf(text, sizeof text, "%I64u", seq);
    // The new content goes beside the file and replaces it in one step, so a crash or a failed write
    // leaves the old number, never a damaged or empty file.
    const int r = os_file_replace(path, text, strlen(text));
    if (r == -1) {
        WYR_LOG(LOG_ERR, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r != 0) {
        WYR_LOG(LOG_ERR, "fwrite file[%s] failed.\n", path);
        return -1;
    }
    seq_floor = seq;
    return 0;
}

int read_seq_from_file(uint64_t *seq_out) {
    if (seq_out == nullptr) return -1;
    char path[kPathSize];
    memset(path, 0, sizeof path);
    dirutils_path_transform(kSeqPath, path, sizeof path);
    WYR_LOG(LOG_DEBUG, "=read_seq_from_file\n");
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    size_t got = 0;
    // At most 31 bytes, so the text read is always terminated.
    const int r = os_file_read(path, text, sizeof text - 1, &got);
    if (r == -1) {
        WYR_LOG(LOG_DEBUG, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r != 0 || got == 0) {
        WYR_LOG(LOG_ERR, "read file[%s] failed,ret[%d].\n", path, static_cast<int>(got));
        return -1;
    }
    text[sizeof text - 1] = '\0';
    // Base from the text (0x hexadecimal, leading 0 octal), a sign, trailing text ignored, too many digits
    // giving the all-ones value: whatever an earlier writer left is read as strtoull reads it.
    char *end = nullptr;
    const unsigned long long value = strtoull(text, &end, 0);
    if (value == 0 || value == ULLONG_MAX) {
        WYR_LOG(LOG_ERR, "read err[%s],strtoull failed\n", text);
        return -1;
    }
    *seq_out = static_cast<uint64_t>(value);
    return 0;
}

void load_seq_at_startup(host_state_ctx *ctx) {
    uint64_t seq = 0;
    if (read_seq_from_file(&seq) != 0) {
        char path[kPathSize];
        memset(path, 0, sizeof path);
        dirutils_path_transform(kSeqPath, path, sizeof path);
        if (os_file_exists(path) && os_file_remove(path) != 0) WYR_LOG(LOG_ERR, "remove seq file failed.\n");
        WYR_LOG(LOG_INFO, "read_seq_from_file failed, set seq_id = 1");
        seq = 1;
    }
    seq_id_store(ctx, seq);
    {
        std::lock_guard<std::mutex> lock(seq_save_mutex);
        seq_floor = seq;
        seq_loaded = true;
    }
    WYR_LOG(LOG_INFO, "read_seq_from_file suc [%I64u]\n", seq);
}

void seq_file_reset_for_tests() {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    seq_loaded = false;
    seq_floor = 0;
}
