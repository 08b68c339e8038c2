/* wyr_get_hostid: the id an administrator put in ROOT/etc/host_id, or else a stable number derived from
 * the machine's identity. A bad file is reported once per content, not on every call. */
#include "host_id.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "wyr_runtime.h"
#include "wyrbase.h"
#include "wyripc.h"

namespace wyr_ipc {
namespace {

constexpr size_t kHostIdFileCap = 256;  // far more than any valid id with its white space
constexpr size_t kRootSize = 4096;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The bad host_id file last reported, so that the same file is not reported on every call.
std::mutex g_reported_mu;
std::string *g_reported = nullptr;

void report_bad_file_once(const std::string &path, const std::string &why, const std::string &content) {
    std::lock_guard<std::mutex> g(g_reported_mu);
    std::string key = path + '\0' + why + '\0' + content;
    if (g_reported != nullptr && *g_reported == key) return;
    if (g_reported == nullptr) g_reported = new std::string();  // kept for the process's life
    *g_reported = std::move(key);
    WYR_LOG(LOG_ERR, "host id file %s %s; using the machine's own id", path.c_str(), why.c_str());
}

}  // namespace

bool parse_host_id(const char *text, size_t len, uint32_t *out) {
    size_t i = 0;
    while (i < len && is_space(text[i])) ++i;
    const size_t digits_start = i;
    uint64_t value = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFull) return false;
        ++i;
    }
    if (i == digits_start) return false;
    while (i < len && is_space(text[i])) ++i;
    if (i != len) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

int read_small_file(const std::string &path, size_t cap, std::string *out) {
    // The agent's paths are UTF-8 on every OS; a plain std::string would be read in the ANSI code page.
    const std::filesystem::path p = std::filesystem::u8path(path);
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(p, ec);
    if (st.type() == std::filesystem::file_type::not_found) return 0;
    if (ec || st.type() != std::filesystem::file_type::regular) return -1;
    std::ifstream in(p, std::ios::binary);
    if (!in) return -1;
    std::string data(cap + 1, '\0');
    in.read(&data[0], static_cast<std::streamsize>(data.size()));
    if (in.bad()) return -1;
    data.resize(static_cast<size_t>(in.gcount()));
    if (data.size() > cap) return -2;
    *out = std::move(data);
    return 1;
}

}  // namespace wyr_ipc

uint32_t wyr_get_hostid(void) {
    using namespace wyr_ipc;
    try {
        char root[kRootSize];
        if (wyr_get_agent_root(root, sizeof root) == 0 && root[0] != '\0') {
            const std::string path = std::string(root) + "/etc/host_id";
            std::string content;
            const int rc = read_small_file(path, kHostIdFileCap, &content);
            uint32_t id = 0;
            if (rc == 1 && parse_host_id(content.data(), content.size(), &id)) return id;
            if (rc == 1)
                report_bad_file_once(path, "does not hold a decimal number up to 4294967295", content);
            if (rc == -1) report_bad_file_once(path, "cannot be read", std::string());
            if (rc == -2) report_bad_file_once(path, "is too long", std::string());
        }
        const uint32_t h = fnv1a32(machine_identity());
        return h == 0 ? 1 : h;
    } catch (const std::exception &) {
        return 1;
    }
}
