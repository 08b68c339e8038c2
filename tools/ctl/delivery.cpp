// host-state-ctl delivery: prints the upload plug-in's delivery status, ROOT/var/outbox/delivery.json,
// which its sender replaces whole on every change, and what rejected/ holds. The files are read, not the
// agent asked, so a stopped or stuck agent's last word shows too, with a warning when nobody has updated it
// for a while. host-state-ctl replay-rejected puts rejected files back in front of the queue, by renaming
// them into the outbox as replay files (the plug-in looks for those every few seconds).

#include "delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "agent_layout.h"
#include "agent_os.h"
#include "json_ptr.h"

namespace ctl {
namespace {

// The sender rewrites the status at least every 10 s while it runs.
constexpr int64_t kStaleMs = 30000;

// The member `name` of the status when it is a text, else empty.
std::string text_member(const cJSON *status, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(status, name);
    return cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : std::string();
}

// The member `name` of the status when it is a number a long long holds, else 0 (a status whose numbers
// are beyond that was not written by the plug-in: nothing is drawn from them).
long long number_member(const cJSON *status, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(status, name);
    if (!cJSON_IsNumber(v)) return 0;
    const double d = v->valuedouble;
    // 2^63 exactly as a double; NaN fails both comparisons.
    constexpr double kLimit = 9223372036854775808.0;
    return d > -kLimit && d < kLimit ? static_cast<long long>(d) : 0;
}

namespace fs = std::filesystem;

// The .jsonl files of rejected/, in name order (the name begins with the time it was put aside).
std::vector<fs::path> rejected_files(const fs::path &dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code sec;
        if (p.extension() == ".jsonl" && fs::is_regular_file(fs::symlink_status(p, sec))) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t lines_of(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    uint64_t n = 0;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); i++) n += buf[i] == '\n';
    }
    return n;
}

// A folder of the outbox that is a plain folder, not a link.
bool plain_dir(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

void print_rejected(const std::string &root) {
    const fs::path dir =
        fs::u8path(agent_layout::under(root, agent_layout::kOutboxRel)) / agent_layout::kRejectedDir;
    const std::vector<fs::path> files = plain_dir(dir) ? rejected_files(dir) : std::vector<fs::path>();
    if (files.empty()) {
        printf("rejected/: empty\n");
        return;
    }
    uint64_t lines = 0, bytes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> each;
    for (const fs::path &f : files) {
        std::error_code ec;
        const uint64_t size = fs::file_size(f, ec);
        const uint64_t n = lines_of(f);
        each.emplace_back(n, ec ? 0 : size);
        lines += n;
        bytes += ec ? 0 : size;
    }
    printf("rejected/: %zu files, %llu lines, %llu bytes (host-state-ctl replay-rejected puts them back)\n",
           files.size(), static_cast<unsigned long long>(lines), static_cast<unsigned long long>(bytes));
    constexpr size_t kShown = 200;
    for (size_t i = 0; i < files.size() && i < kShown; i++) {
        printf("  %s\t%llu lines\t%llu bytes\n", files[i].filename().u8string().c_str(),
               static_cast<unsigned long long>(each[i].first),
               static_cast<unsigned long long>(each[i].second));
    }
    if (files.size() > kShown) printf("  ... and %zu more\n", files.size() - kShown);
}

}  // namespace

void count_rejected(const std::string &root, uint64_t *files, uint64_t *lines) {
    const fs::path dir =
        fs::u8path(agent_layout::under(root, agent_layout::kOutboxRel)) / agent_layout::kRejectedDir;
    const std::vector<fs::path> found = plain_dir(dir) ? rejected_files(dir) : std::vector<fs::path>();
    *files = found.size();
    *lines = 0;
    for (const fs::path &f : found) *lines += lines_of(f);
}

int replay_rejected(const std::string &root, const std::vector<std::string> &names) {
    const fs::path outbox = fs::u8path(agent_layout::under(root, agent_layout::kOutboxRel));
    const fs::path dir = outbox / agent_layout::kRejectedDir;
    if (!plain_dir(outbox) || !plain_dir(dir)) {
        fprintf(stderr, "host-state-ctl: %s/%s/%s is not there (or not a plain folder): nothing to replay\n",
                root.c_str(), agent_layout::kOutboxRel, agent_layout::kRejectedDir);
        return 1;
    }
    std::vector<fs::path> files;
    int rc = 0;
    if (names.empty()) {
        files = rejected_files(dir);
    } else {
        for (const std::string &n : names) {
            // A name in rejected/, or a path to one: only its last part counts, so nothing outside moves.
            const fs::path p = dir / fs::u8path(n).filename();
            std::error_code ec;
            if (fs::u8path(n).filename().empty() || !fs::is_regular_file(fs::symlink_status(p, ec))) {
                fprintf(stderr, "host-state-ctl: %s is not a file of %s\n", n.c_str(),
                        dir.u8string().c_str());
                rc = 1;
                continue;
            }
            files.push_back(p);
        }
        std::sort(files.begin(), files.end());
    }
    if (files.empty() && rc == 0) {
        printf("rejected/ is empty: nothing to replay\n");
        return 0;
    }
    // replay-<20 digits>.jsonl: the digits sort in the order given, after replays put back before.
    unsigned long long next =
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) *
        1000;
    for (const fs::path &f : files) {
        fs::path to;
        std::error_code ec;
        for (;; next++) {
            to = outbox / agent_layout::replay_name(next);
            if (!fs::exists(fs::symlink_status(to, ec))) break;
        }
        next++;
        const uint64_t n = lines_of(f);
        fs::rename(f, to, ec);
        if (ec) {
            fprintf(stderr, "host-state-ctl: cannot move %s to %s: %s\n", f.u8string().c_str(),
                    to.u8string().c_str(), ec.message().c_str());
            rc = 1;
            continue;
        }
        printf("%s: %llu lines back in the queue as %s\n", f.filename().u8string().c_str(),
               static_cast<unsigned long long>(n), to.filename().u8string().c_str());
    }
    return fflush(stdout) == 0 ? rc : 1;
}

int print_delivery(const std::string &root) {
    const std::string outbox = agent_layout::under(root, agent_layout::kOutboxRel);
    const std::string path = outbox + "/" + agent_layout::kStatusName;
    // A full or read-only disk keeps the plug-in from writing its status: it holds it in memory, and
    // what is here (if anything) is older.
    const std::string refusal = agent::is_dir(outbox) ? agent::write_refusal(outbox) : "";
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in && !refusal.empty()) {
        fprintf(
            stderr,
            "host-state-ctl: no delivery status in %s: the outbox's disk is %s, so the upload plug-in cannot "
            "write it (it keeps its status and the envelopes the disk refuses in memory; its log says "
            "more)\n",
            path.c_str(), refusal.c_str());
        return 1;
    }
    if (!in) {
        fprintf(
            stderr,
            "host-state-ctl: no delivery status in %s: the upload plug-in has not run under this root yet\n",
            path.c_str());
        return 1;
    }
    std::string text;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
    fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
    // A status cut short or not JSON shows as it is, with nothing drawn from it.
    const nox::json_ptr status(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON *st = status.get();
    const std::string state = st ? text_member(st, "state") : std::string();
    const long long at = st ? number_member(st, "updated_timestamp") : 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const long long held = st ? number_member(st, "held_envelopes") : 0;
    if (held > 0) {
        printf(
            "held in memory: %lld envelopes (%s of at most %s bytes) since %s, which the outbox refused: "
            "%s\n",
            held, std::to_string(number_member(st, "held_bytes")).c_str(),
            std::to_string(number_member(st, "memory_hold_max_bytes")).c_str(),
            text_member(st, "held_since_time").c_str(), text_member(st, "hold_cause").c_str());
    }
    const long long dropped = st ? number_member(st, "hold_dropped_envelopes") : 0;
    if (dropped > 0) {
        printf("dropped: %lld envelopes that the outbox refused while memory_hold_max_bytes was reached\n",
               dropped);
    }
    if (!refusal.empty()) {
        printf(
            "warning: the outbox's disk is %s: this status is the last one written, %lld s ago; the agent "
            "keeps the newer one in memory until it can write it\n",
            refusal.c_str(), at > 0 ? static_cast<long long>((now - at) / 1000) : 0LL);
    } else if (state != "stopped" && at > 0 && now - at > kStaleMs) {
        printf("warning: not updated for %lld s: the agent is not running or its sender is stuck\n",
               static_cast<long long>((now - at) / 1000));
    }
    print_rejected(root);
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace ctl
