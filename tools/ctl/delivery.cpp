// host-state-ctl delivery: prints the upload plug-in's delivery status, ROOT/var/outbox/delivery.json,
// which its sender replaces whole on every change. The file is read, not the agent asked, so a stopped or
// stuck agent's last word shows too, with a warning when nobody has updated it for a while.

#include "delivery.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

int print_delivery(const std::string &root) {
    const std::string path = root + "/var/outbox/delivery.json";
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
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
    if (state != "stopped" && at > 0 && now - at > kStaleMs) {
        printf("warning: not updated for %lld s: the agent is not running or its sender is stuck\n",
               static_cast<long long>((now - at) / 1000));
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace ctl
