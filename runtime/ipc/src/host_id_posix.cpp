/* The machine identity on POSIX systems: the systemd or D-Bus machine id, else the host name. */
#include <unistd.h>

#include <string>

#include "host_id.h"

namespace wyr_ipc {
namespace {

std::string trimmed(const std::string &s) {
    const char *ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string machine_identity() {
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string content;
        if (read_small_file(path, 4096, &content) == 1) {
            std::string id = trimmed(content);
            if (!id.empty()) return id;
        }
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) return trimmed(host);
    return std::string();
}

}  // namespace wyr_ipc
