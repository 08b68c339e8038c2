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

#include "agent_os.h"

namespace ctl {
namespace {

// The sender rewrites the status at least every 10 s while it runs.
constexpr int64_t kStaleMs = 30000;

// The text after "name": in the status (a number or a quoted text), or empty.
std::string member(const std::string &json, const char *name) {
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return std::string();
    size_t b = json.find_first_not_of(" \t", at + key.size());
    if (b == std::string::npos) return std::string();
    if (json[b] == '"') {
        const size_t e = json.find('"', b + 1);
        return e == std::string::npos ? std::string() : json.substr(b + 1, e - b - 1);
    }
    const size_t e = json.find_first_of(",\n}", b);
    return json.substr(b, e == std::string::npos ? std::string::npos : e - b);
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
    const fs::path dir = fs::u8path(root + "/var/outbox/rejected");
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

int replay_rejected(const std::string &root, const std::vector<std::string> &names) {
    const fs::path outbox = fs::u8path(root + "/var/outbox");
    const fs::path dir = outbox / "rejected";
    if (!plain_dir(outbox) || !plain_dir(dir)) {
        fprintf(stderr,
                "host-state-ctl: %s/var/outbox/rejected is not there (or not a plain folder): nothing to "
                "replay\n",
                root.c_str());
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
            char name[64];
            snprintf(name, sizeof name, "replay-%020llu.jsonl", next);
            to = outbox / name;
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
    const std::string path = root + "/var/outbox/delivery.json";
    // A full or read-only disk keeps the plug-in from writing its status: it holds it in memory, and
    // what is here (if anything) is older.
    const std::string refusal =
        agent::is_dir(root + "/var/outbox") ? agent::write_refusal(root + "/var/outbox") : "";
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
    const std::string state = member(text, "state");
    const std::string updated = member(text, "updated_timestamp");
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const long long at = updated.empty() ? 0 : strtoll(updated.c_str(), nullptr, 10);
    const long long held = strtoll(member(text, "held_envelopes").c_str(), nullptr, 10);
    if (held > 0) {
        printf(
            "held in memory: %lld envelopes (%s of at most %s bytes) since %s, which the outbox refused: "
            "%s\n",
            held, member(text, "held_bytes").c_str(), member(text, "memory_hold_max_bytes").c_str(),
            member(text, "held_since_time").c_str(), member(text, "hold_cause").c_str());
    }
    const long long dropped = strtoll(member(text, "hold_dropped_envelopes").c_str(), nullptr, 10);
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
