/* Processes and sockets: HOST_PROCESS from the system's process list, with what each process lets this user
 * read of it (a process that cannot be opened, such as System or a protected one, is listed with its pid,
 * parent and name; one that exits meanwhile is listed as the list had it), and HOST_PORT_LISTENING from the
 * TCP and UDP owner tables with the owners' names and paths. */
#include <unordered_map>

#include "windows_host.h"

namespace asset_collection {
namespace live {

int collect_processes(const WindowsApi &api, CollectLevel level, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    const bool simple = level == CollectLevel::kSimple;
    std::vector<ProcessEntry> procs;
    if (!api.processes(&procs) || procs.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: the process list cannot be read", ctx.type_name());
        return -1;
    }
    // Past the time limit the rest of the list is given as the process list has it (pid, parent, name),
    // as for a process that cannot be opened, and the document is marked truncated.
    bool cut_short = false;
    size_t detailed = 0;
    nox::json_ptr list = new_array();
    for (const ProcessEntry &p : procs) {
        if (!cut_short && !pace.step()) {
            cut_short = true;
            WYR_LOG(LOG_ERR,
                    "asset %s: the time limit of %d s passed after %zu of %zu processes; the rest are listed "
                    "without details and the list is truncated",
                    ctx.type_name(), ctx.time_limit_s(), detailed, procs.size());
        }
        const ProcessDetails d = cut_short ? ProcessDetails() : api.process_details(p.pid, simple);
        if (!cut_short) ++detailed;
        cJSON *e = add_object(list.get());
        add_number(e, "pid", p.pid);
        add_number(e, "ppid", p.ppid);
        add_text(e, "name", p.name);
        if (!simple) {
            add_text(e, "user", d.user);
            add_text(e, "cmdline", d.cmdline);
            add_text(e, "start_time", nox::utc_seconds_text(d.start_time));
        }
        add_text(e, "process_path", d.path);
        if (!simple) add_text(e, "process_md5", "");  // filled in by the plug-in
    }
    *out = list_document(std::move(list), cut_short).release();
    return 0;
}

int collect_ports(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<SocketEntry> sockets;
    if (!api.sockets(&sockets)) {
        WYR_LOG(LOG_ERR, "asset %s: no socket table can be read", ctx.type_name());
        return -1;
    }
    if (sockets.empty()) return -2;
    std::unordered_map<uint32_t, std::string> names;  // pid -> image name, from one process list
    std::vector<ProcessEntry> procs;
    if (api.processes(&procs)) {
        for (const ProcessEntry &p : procs) names.emplace(p.pid, p.name);
    }
    std::unordered_map<uint32_t, std::string> paths;
    nox::json_ptr list = new_array();
    for (const SocketEntry &s : sockets) {
        if (!pace.step()) return -1;
        cJSON *e = add_object(list.get());
        add_text(e, "protocol", s.protocol);
        add_text(e, "local_ip", s.address);
        add_number(e, "local_port", s.port);
        if (s.pid == 0) continue;  // owner not told (the system's own, or a system that does not say)
        auto path = paths.find(s.pid);
        if (path == paths.end()) path = paths.emplace(s.pid, api.process_details(s.pid, true).path).first;
        const auto name = names.find(s.pid);
        add_number(e, "pid", s.pid);
        add_text(e, "process_name", name != names.end() ? name->second : leaf_name(path->second));
        add_text(e, "process_path", path->second);
    }
    *out = list_document(std::move(list)).release();
    return 0;
}

}  // namespace live
}  // namespace asset_collection
