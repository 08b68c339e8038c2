// The outbox: appends from any thread of the process (serialised by one mutex, each line durable before
// the call answers), batches for the sender read after the position, the position stored after each
// batch, finished segments deleted, and the cap that drops the oldest whole segment.

#include "outbox.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "nox_siblings.h"
#include "wyrbase.h"

namespace upload {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kSeqProbe = 64 * 1024;  // "seq_id" sits in an envelope's first members
constexpr const char *kSegmentPrefix = "segment-";
constexpr const char *kSegmentSuffix = ".jsonl";
constexpr size_t kSegmentDigits = 20;

std::string segment_name(uint64_t num) {
    std::string digits = std::to_string(num);
    digits.insert(0, digits.size() < kSegmentDigits ? kSegmentDigits - digits.size() : 0, '0');
    return kSegmentPrefix + digits + kSegmentSuffix;
}

// The number of a segment's file name (0 for the earlier version's file), or false for other files.
bool segment_number(const std::string &name, uint64_t *num) {
    if (name == kLegacyName) {
        *num = 0;
        return true;
    }
    const size_t pre = strlen(kSegmentPrefix), suf = strlen(kSegmentSuffix);
    if (name.size() != pre + kSegmentDigits + suf || name.compare(0, pre, kSegmentPrefix) != 0 ||
        name.compare(pre + kSegmentDigits, suf, kSegmentSuffix) != 0)
        return false;
    uint64_t v = 0;
    for (size_t i = pre; i < pre + kSegmentDigits; i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v == 0) return false;
    *num = v;
    return true;
}

// Line ends in [from, to) of a file.
uint64_t count_lines(const Dir &dir, const std::string &name, uint64_t from, uint64_t to) {
    uint64_t n = 0;
    std::string buf;
    int err = 0;
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, to - from));
        if (dir.read_at(name, from, want, &buf, &err) != 1 || buf.empty()) break;
        n += static_cast<uint64_t>(std::count(buf.begin(), buf.end(), '\n'));
        from += buf.size();
    }
    return n;
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string seq_id_of(const char *line, size_t len) {
    static const char kKey[] = "\"seq_id\":\"";
    const size_t klen = sizeof kKey - 1;
    for (size_t i = 0; i + klen <= len; i++) {
        if (memcmp(line + i, kKey, klen) != 0) continue;
        size_t j = i + klen;
        std::string digits;
        while (j < len && line[j] >= '0' && line[j] <= '9' && digits.size() < 20) digits += line[j++];
        if (!digits.empty() && j < len && line[j] == '"') return digits;
        return "?";
    }
    return "?";
}

Outbox::Outbox() = default;
Outbox::~Outbox() = default;

int Outbox::ensure_open(const std::string &root, std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dir_ && root == root_) return 0;
    return open_locked(root, why);
}

int Outbox::open_locked(const std::string &root, std::string *why) {
    cur_.close();
    segs_.clear();
    front_offset_ = 0;
    front_done_lines_ = 0;
    next_num_ = 1;
    dir_.reset();
    root_ = root;
    generation_++;

    auto dir = std::make_shared<Dir>();
    int err = 0;
    if (!dir->open(root, kOutboxRel, why, &err)) {
        *why += " (error " + std::to_string(err) + ")";
        return NOX_UPLOAD_NO_OUTBOX;
    }
    std::vector<std::string> names;
    if (!dir->list_files(&names, &err)) {
        *why = "cannot list " + dir->path() + " (error " + std::to_string(err) + ")";
        return NOX_UPLOAD_NO_OUTBOX;
    }
    for (const std::string &name : names) {
        uint64_t num = 0, size = 0;
        if (!segment_number(name, &num) || dir->file_size(name, &size, &err) != 1) continue;
        segs_.push_back(Segment{num, name, size, count_lines(*dir, name, 0, size)});
    }
    std::sort(segs_.begin(), segs_.end(), [](const Segment &a, const Segment &b) { return a.num < b.num; });
    load_position_locked(*dir);
    // Every run writes a segment of its own, so a line cut off by a crash never runs into a new one.
    if (!segs_.empty()) next_num_ = std::max(next_num_, segs_.back().num + 1);
    dir_ = std::move(dir);
    return 0;
}

// The stored position: "<segment file name> <offset>\n". Segments before it were delivered; a missing or
// unusable position starts from the first segment (sending again rather than losing).
void Outbox::load_position_locked(const Dir &dir) {
    std::string text;
    int err = 0;
    const int r = dir.read_at(kPositionName, 0, 4096, &text, &err);
    if (r == 0) return;
    // "<name> <digits>\n"
    uint64_t offset = 0, num = 0;
    const size_t sp = text.find(' ');
    const std::string name = sp == std::string::npos ? std::string() : text.substr(0, sp);
    std::string digits = sp == std::string::npos ? std::string() : text.substr(sp + 1);
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    const bool parsed = r == 1 && !digits.empty() && digits.size() <= 19 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
    if (parsed) offset = std::stoull(digits);
    if (!parsed || !segment_number(name, &num)) {
        WYR_LOG(LOG_ERR, "upload: %s/%s is unreadable; delivery starts again from the oldest segment",
                dir.path().c_str(), kPositionName);
        return;
    }
    next_num_ = num + 1;
    if (!segs_.empty() && segs_.front().num == 0 && num != 0) return;  // an earlier version's file: first
    while (!segs_.empty() && segs_.front().num != 0 && segs_.front().num < num) {
        dir.remove_file(segs_.front().name, &err);  // delivered; its removal was cut short
        segs_.pop_front();
    }
    if (segs_.empty() || segs_.front().num != num) return;  // its segment is done: the next one from 0
    const Segment &front = segs_.front();
    bool ok = offset <= front.size;
    if (ok && offset > 0) {
        std::string before;
        ok = dir.read_at(front.name, offset - 1, 1, &before, &err) == 1 && before == "\n";
    }
    if (!ok) {
        WYR_LOG(LOG_ERR,
                "upload: position %s %I64u is not a line start; %s is delivered again from its start",
                front.name.c_str(), offset, front.name.c_str());
        return;
    }
    front_offset_ = offset;
    front_done_lines_ = count_lines(dir, front.name, 0, offset);
}

bool Outbox::front_is_current_locked() const {
    return cur_.is_open() && segs_.size() == 1;
}

uint64_t Outbox::stored_bytes_locked() const {
    uint64_t n = 0;
    for (const Segment &s : segs_) n += s.size;
    return n;
}

// The front segment is delivered to its end: it goes.
void Outbox::retire_front_locked() {
    int err = 0;
    if (!dir_->remove_file(segs_.front().name, &err)) {
        WYR_LOG(LOG_ERR, "upload: cannot delete the delivered %s/%s (error %d)", dir_->path().c_str(),
                segs_.front().name.c_str(), err);
    }
    segs_.pop_front();
    front_offset_ = 0;
    front_done_lines_ = 0;
}

// The cap: the oldest segment goes whole, with what it held.
void Outbox::drop_front_locked() {
    const Segment seg = segs_.front();
    const uint64_t lines = seg.lines - std::min(seg.lines, front_done_lines_);
    std::string first = "?", last = "?", buf;
    int err = 0;
    if (dir_->read_at(seg.name, front_offset_, kSeqProbe, &buf, &err) == 1)
        first = seq_id_of(buf.data(), buf.size());
    // The last line: back from the end to the line end before it.
    uint64_t end = seg.size;
    if (end > 0) end--;  // the last line's own '\n'
    uint64_t from = end;
    while (from > front_offset_) {
        const uint64_t start = from > kReadChunk ? from - kReadChunk : 0;
        const uint64_t lo = std::max(start, front_offset_);
        if (dir_->read_at(seg.name, lo, static_cast<size_t>(from - lo), &buf, &err) != 1) break;
        const size_t nl = buf.rfind('\n');
        if (nl != std::string::npos) {
            from = lo + nl + 1;
            break;
        }
        from = lo;
    }
    if (dir_->read_at(seg.name, from, kSeqProbe, &buf, &err) == 1) last = seq_id_of(buf.data(), buf.size());
    if (!dir_->remove_file(seg.name, &err)) {
        WYR_LOG(LOG_ERR, "upload: cannot delete %s/%s (error %d)", dir_->path().c_str(), seg.name.c_str(),
                err);
    }
    segs_.pop_front();
    front_offset_ = 0;
    front_done_lines_ = 0;
    counts_.dropped_envelopes += lines;
    counts_.dropped_segments++;
    WYR_LOG(LOG_ERR,
            "upload: the outbox reached spool_max_bytes (%I64u bytes): dropped the oldest segment %s with "
            "%I64u undelivered envelopes, seq_id %s to %s (dropped so far: %I64u envelopes)",
            limits_.spool_max_bytes, seg.name.c_str(), lines, first.c_str(), last.c_str(),
            counts_.dropped_envelopes);
}

// A new segment to write; when the folder was removed under the agent, it is made again once.
int Outbox::open_segment_locked(const std::string &root, std::string *why, int *os_error) {
    for (int attempt = 0;; attempt++) {
        const std::string name = segment_name(next_num_);
        if (cur_.open(*dir_, name, why, os_error)) {
            segs_.push_back(Segment{next_num_, name, cur_.size(), 0});
            next_num_++;
            return 0;
        }
        if (attempt > 0 || !dir_->gone()) return NOX_UPLOAD_NO_OUTBOX;
        const int r = open_locked(root, why);
        if (r != 0) return r;
    }
}

int Outbox::append(const std::string &root, const char *text, uint32_t len, int *os_error, std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_ || root != root_) {
        const int r = open_locked(root, why);
        if (r != 0) return r;
    }
    if (cur_.is_open() && cur_.gone()) {
        // The segment (or the whole folder) was removed under the agent: a line written there would be
        // answered 0 and lost. A new segment takes it.
        WYR_LOG(LOG_ERR, "upload: %s/%s was removed while it was written; a new segment follows",
                dir_->path().c_str(), segs_.back().name.c_str());
        cur_.close();
        if (dir_->gone()) {
            const int r = open_locked(root, why);
            if (r != 0) return r;
        } else {
            segs_.pop_back();
            if (segs_.empty()) front_offset_ = front_done_lines_ = 0;
        }
    }
    const uint64_t need = uint64_t{len} + 1;
    if (need > limits_.spool_max_bytes) {
        *why = "an envelope of " + std::to_string(len) + " bytes is larger than spool_max_bytes";
        return NOX_UPLOAD_REFUSED;
    }
    if (cur_.is_open() && cur_.size() > 0 && cur_.size() + need > limits_.segment_max_bytes) cur_.close();
    while (stored_bytes_locked() + need > limits_.spool_max_bytes && !segs_.empty() &&
           !front_is_current_locked())
        drop_front_locked();
    if (!cur_.is_open()) {
        const int r = open_segment_locked(root, why, os_error);
        if (r != 0) return r;
    }
    const int status = cur_.append_line(text, len, os_error);
    if (status != 0) {
        *why = "cannot append to " + dir_->path() + "/" + segs_.back().name;
        return status;
    }
    segs_.back().size = cur_.size();
    segs_.back().lines++;
    return 0;
}

void Outbox::note_refusal(const std::string &what) {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.refused_envelopes++;
    counts_.last_refusal = what;
    counts_.last_refusal_ms = wall_ms();
}

void Outbox::set_limits(const Limits &limits) {
    std::lock_guard<std::mutex> lock(mu_);
    limits_ = limits;
}

int Outbox::next_batch(uint64_t max_lines, uint64_t max_bytes, Batch *out, std::string *why) {
    if (max_lines == 0) max_lines = 1;
    if (max_bytes == 0) max_bytes = 1;
    for (;;) {
        std::shared_ptr<Dir> dir;
        Batch b;
        uint64_t size = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!dir_) return 0;
            while (!segs_.empty() && front_offset_ >= segs_.front().size && !front_is_current_locked())
                retire_front_locked();
            if (segs_.empty() || front_offset_ >= segs_.front().size) return 0;
            dir = dir_;
            b.generation = generation_;
            b.segment = segs_.front().num;
            b.name = segs_.front().name;
            b.offset = front_offset_;
            size = segs_.front().size;
        }
        // Read outside the lock: appends go on meanwhile; what is read lies below the size taken above.
        const uint64_t left = size - b.offset;
        std::string data;
        int err = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, max_bytes));
        const int r = dir->read_at(b.name, b.offset, want, &data, &err);
        if (r == 0) continue;  // dropped meanwhile
        if (r < 0) {
            *why = "cannot read " + dir->path() + "/" + b.name + " (error " + std::to_string(err) + ")";
            return -1;
        }
        size_t used = 0;
        while (b.lines < max_lines) {
            const void *nl = memchr(data.data() + used, '\n', data.size() - used);
            if (nl == nullptr) break;
            used = static_cast<size_t>(static_cast<const char *>(nl) - data.data()) + 1;
            b.lines++;
        }
        if (b.lines == 0 && data.size() < left) {
            // One line longer than a batch: it goes alone.
            std::string more;
            uint64_t at = b.offset + data.size();
            size_t nl_at = std::string::npos;
            while (nl_at == std::string::npos && at < size) {
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kReadChunk, size - at));
                if (dir->read_at(b.name, at, chunk, &more, &err) != 1 || more.empty()) break;
                const size_t nl = more.find('\n');
                if (nl != std::string::npos) {
                    data.append(more, 0, nl + 1);
                    nl_at = nl;
                } else {
                    data += more;
                }
                at += more.size();
            }
            if (nl_at != std::string::npos) {
                used = data.size();
                b.lines = 1;
            }
        }
        if (b.lines == 0) {
            // Bytes without a line end at the end of a closed segment: a line that a crash cut off, never
            // answered as stored. Skipped.
            std::lock_guard<std::mutex> lock(mu_);
            if (b.generation == generation_ && !segs_.empty() && segs_.front().num == b.segment &&
                front_offset_ == b.offset && !front_is_current_locked()) {
                WYR_LOG(LOG_ERR,
                        "upload: %s ends in %I64u bytes without a line end (cut off by a crash): skipped",
                        b.name.c_str(), left);
                front_offset_ = segs_.front().size;
                continue;
            }
            return 0;
        }
        data.resize(used);
        b.end = b.offset + used;
        b.data = std::move(data);
        *out = std::move(b);
        return 1;
    }
}

bool Outbox::still_queued(const Batch &b) {
    std::lock_guard<std::mutex> lock(mu_);
    return b.generation == generation_ && !segs_.empty() && segs_.front().num == b.segment &&
           front_offset_ == b.offset;
}

int Outbox::commit(const Batch &b, bool store_now, std::string *why) {
    std::shared_ptr<Dir> dir;
    bool finishes_segment = false;
    const std::string pos = b.name + " " + std::to_string(b.end) + "\n";
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (b.generation != generation_ || !dir_) return 0;
        dir = dir_;
        // Moving past the end of a closed segment deletes it: the position reaches the disk first.
        finishes_segment = !segs_.empty() && segs_.front().num == b.segment && b.end >= segs_.front().size &&
                           !front_is_current_locked();
        if (!store_now && !finishes_segment) pending_position_ = pos;
    }
    int result = 0;
    if (store_now || finishes_segment) {
        int err = 0;
        if (!dir->replace_file(kPositionName, pos.data(), pos.size(), true, &err)) {
            *why =
                "cannot store " + dir->path() + "/" + kPositionName + " (error " + std::to_string(err) + ")";
            result = -1;
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (store_now || finishes_segment) pending_position_.clear();
    if (b.generation == generation_ && !segs_.empty() && segs_.front().num == b.segment &&
        front_offset_ == b.offset) {
        front_offset_ = b.end;
        front_done_lines_ += b.lines;
        if (front_offset_ >= segs_.front().size && !front_is_current_locked()) {
            if (result == 0) {
                retire_front_locked();
            } else {
                front_offset_ = b.offset;  // not stored: the segment stays, and the batch goes again
                front_done_lines_ -= b.lines;
            }
        }
    }
    return result;
}

int Outbox::store_position(std::string *why) {
    std::shared_ptr<Dir> dir;
    std::string pos;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_position_.empty() || !dir_) return 0;
        dir = dir_;
        pos.swap(pending_position_);
    }
    int err = 0;
    if (dir->replace_file(kPositionName, pos.data(), pos.size(), true, &err)) return 0;
    *why = "cannot store " + dir->path() + "/" + kPositionName + " (error " + std::to_string(err) + ")";
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_position_.empty()) pending_position_ = pos;
    return -1;
}

int Outbox::reject(const Batch &b, std::string *where, std::string *why) {
    std::shared_ptr<Dir> dir;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (b.generation != generation_ || !dir_) return 0;
        dir = dir_;
    }
    Dir rejected;
    int err = 0;
    if (!rejected.open_child(*dir, kRejectedDir, why, &err)) {
        *why += " (error " + std::to_string(err) + ")";
        return -1;
    }
    // Named after where the batch lay, so that sending it again after a crash writes the same file.
    const std::string stem = b.name.substr(0, b.name.rfind('.'));
    std::string offset = std::to_string(b.offset);
    offset.insert(0, offset.size() < 20 ? 20 - offset.size() : 0, '0');
    const std::string name = stem + "-" + offset + ".jsonl";
    *where = rejected.path() + "/" + name;
    if (!rejected.replace_file(name, b.data.data(), b.data.size(), true, &err)) {
        *why = "cannot write " + *where + " (error " + std::to_string(err) + ")";
        return -1;
    }
    return commit(b, true, why) == 0 ? 0 : -2;
}

bool Outbox::store_file(const std::string &name, const std::string &data, std::string *why) {
    std::shared_ptr<Dir> dir;
    {
        std::lock_guard<std::mutex> lock(mu_);
        dir = dir_;
    }
    int err = 0;
    if (dir && dir->replace_file(name, data.data(), data.size(), false, &err)) return true;
    *why = "cannot write " + path() + "/" + name + " (error " + std::to_string(err) + ")";
    return false;
}

Figures Outbox::figures() {
    std::lock_guard<std::mutex> lock(mu_);
    Figures f = counts_;
    uint64_t lines = 0, bytes = 0;
    for (const Segment &s : segs_) {
        lines += s.lines;
        bytes += s.size;
    }
    f.queued_envelopes = lines - std::min(lines, front_done_lines_);
    f.queued_bytes = bytes - std::min(bytes, front_offset_);
    f.segments = segs_.size();
    return f;
}

std::string Outbox::path() {
    std::lock_guard<std::mutex> lock(mu_);
    return dir_ ? dir_->path() : root_ + "/" + kOutboxRel;
}

}  // namespace upload
