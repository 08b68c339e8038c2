// One fuzz input for a reader of the Linux host's own files under a host root (fuzz_files.h): built once
// per reader, chosen by FUZZ_READER.
//   accounts    /etc/passwd, /etc/group and /etc/shadow, as the account list reads them
//   dpkg_status /var/lib/dpkg/status, dpkg's package database
//   proc        a fake /proc of processes: /proc/PID/{stat,status,cmdline,exe}
//   proc_net    /proc/net/{tcp,tcp6,udp,udp6} and the sockets of /proc/PID/fd
//   db_config   the database servers (a fake /proc, packages and each server's configuration)
// An input that is no container is the reader's main file alone. What must hold is said at each reader.
#include <cjson/cJSON.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ac_internal.h"
#include "asset_collection.h"
#include "fuzz_files.h"
#include "fuzz_program.h"
#include "linux_host.h"

namespace {

using asset_collection::CollectContext;
using asset_collection::CollectLevel;
using namespace asset_collection::live;

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

[[maybe_unused]] bool has_byte(const std::string &s, const char *bytes) {
    return s.find_first_of(bytes, 0, 2) != std::string::npos;
}

// A collector's answer: nothing found, a failure (logged), or a stored document: one JSON object that prints
// and parses back to the same text.
std::string check_document(int r, cJSON *doc) {
    if (r != 0 && r != -1 && r != -2) return "the collector answered " + std::to_string(r);
    if (r != 0) return doc == nullptr ? "" : "a document set with nothing stored";
    if (doc == nullptr || !cJSON_IsObject(doc)) return "no object for a document stored";
    char *text = cJSON_PrintUnformatted(doc);
    std::string fault;
    if (text == nullptr) {
        fault = "the document does not print";
    } else {
        cJSON *again = cJSON_Parse(text);
        char *text2 = again == nullptr ? nullptr : cJSON_PrintUnformatted(again);
        if (text2 == nullptr || std::string(text) != text2)
            fault = "the document does not parse back to itself";
        cJSON_free(text2);
        cJSON_Delete(again);
    }
    cJSON_free(text);
    cJSON_Delete(doc);
    return fault;
}

}  // namespace

#if FUZZ_READER == 1  // accounts
// Every account and group has a name without ':' or a line end; shadow's state keeps no password.
std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "etc/passwd"));
    const HostView host(scratch().root());
    for (const Account &a : read_accounts(host)) {
        if (a.name.empty() || has_byte(a.name, ":\n")) return "an account name with ':' or a line end";
        if (has_byte(a.home, ":\n") || has_byte(a.shell, ":\n")) return "a field with ':' or a line end";
    }
    for (const GroupEntry &g : read_groups(host)) {
        if (g.name.empty() || has_byte(g.name, ":\n")) return "a group name with ':' or a line end";
        for (const std::string &m : g.members)
            if (m.empty() || has_byte(m, ":,") || m.find('\n') != std::string::npos)
                return "a group member with ':', ',' or a line end";
    }
    std::unordered_map<std::string, ShadowEntry> shadow;
    read_shadow(host, &shadow);
    for (const auto &s : shadow) {
        if (s.first.empty() || has_byte(s.first, ":\n")) return "a shadow name with ':' or a line end";
        if (s.second.last_change < -1 || s.second.expires < -1) return "a day count below -1";
    }
    const UserNames names(host);
    if (names.of(4294967295u).empty()) return "a uid without a name";
    CollectContext ctx("HOST_USER", nullptr, 0);
    cJSON *doc = nullptr;
    const int r = collect_users(host, ctx, &doc);
    return check_document(r, doc);
}
#elif FUZZ_READER == 2  // dpkg_status
// Every package has a name and a version without a line end.
std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "var/lib/dpkg/status"));
    const HostView host(scratch().root());
    std::unordered_map<std::string, std::string> versions;
    read_package_versions(host, &versions);
    for (const auto &p : versions) {
        if (p.first.empty() || p.first.find('\n') != std::string::npos)
            return "a package name with a line end";
        if (p.second.find('\n') != std::string::npos) return "a version with a line end";
    }
    CollectContext ctx("HOST_SOFTWARE", nullptr, 0);
    cJSON *doc = nullptr;
    const int r = collect_software(host, ctx, &doc);
    return check_document(r, doc);
}
#elif FUZZ_READER == 3  // proc
// Every process has a positive pid; both forms of the list are whole documents.
std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "proc/1/stat"));
    const HostView host(scratch().root());
    for (bool simple : {false, true}) {
        CollectContext ctx("HOST_PROCESS", nullptr, 0);
        Pacer pace(ctx);
        std::vector<ProcessInfo> procs;
        if (read_processes(host, simple, pace, &procs) != 0) return "the process list failed";
        for (const ProcessInfo &p : procs) {
            if (p.pid <= 0) return "a process with pid " + std::to_string(p.pid);
        }
        cJSON *doc = nullptr;
        CollectContext ctx2("HOST_PROCESS", nullptr, 0);
        const int r =
            collect_processes(host, simple ? CollectLevel::kSimple : CollectLevel::kFull, ctx2, &doc);
        const std::string fault = check_document(r, doc);
        if (!fault.empty()) return fault;
    }
    return "";
}
#elif FUZZ_READER == 4  // proc_net
// Every socket is of a known protocol with a port of 0 to 65535.
std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "proc/net/tcp"));
    const HostView host(scratch().root());
    CollectContext ctx("HOST_PORT_LISTENING", nullptr, 0);
    Pacer pace(ctx);
    std::vector<SocketInfo> socks;
    if (read_sockets(host, pace, &socks) != 0) return "the socket list failed";
    for (const SocketInfo &s : socks) {
        if (s.protocol != "tcp" && s.protocol != "tcp6" && s.protocol != "udp" && s.protocol != "udp6")
            return "a socket of protocol " + s.protocol;
        if (s.port > 65535) return "a port beyond 65535";
    }
    CollectContext ctx2("HOST_PORT_LISTENING", nullptr, 0);
    cJSON *doc = nullptr;
    const int r = collect_ports(host, ctx2, &doc);
    return check_document(r, doc);
}
#elif FUZZ_READER == 5  // db_config
// The database list is a whole document.
std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "etc/mysql/my.cnf"));
    const HostView host(scratch().root());
    CollectContext ctx("HOST_DATABASE", nullptr, 0);
    cJSON *doc = nullptr;
    const int r = collect_services(E_HOST_DATABASE, host, ctx, &doc);
    return check_document(r, doc);
}
#else
#error "FUZZ_READER names the reader"
#endif
