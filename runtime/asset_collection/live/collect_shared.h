/* What the collectors of both OSes do alike once the host's facts are read: the ip_list document, and the
 * listening ports of server instances. The facts come in each OS's own records; these take them as they
 * are. */
#ifndef AC_LIVE_COLLECT_SHARED_H
#define AC_LIVE_COLLECT_SHARED_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <cjson/cJSON.h>

#include "ac_internal.h"

namespace asset_collection {
namespace live {

// The ip_list document of `addresses` in their order, joined with ','; -2, logged, when there are none.
int ip_list_document(const std::vector<std::string> &addresses, CollectContext &ctx, cJSON **out);

// Gives the port of each listening TCP socket to the server instance its owner is or descends from (a
// worker's port belongs to its master), walking at most 64 parents up. by_pid: every process by pid;
// instance_of: the pid of each instance's main process -> its index in *instances.
template <typename Pid, typename Process, typename Instance, typename Socket>
void give_ports(const std::unordered_map<Pid, const Process *> &by_pid,
                const std::unordered_map<Pid, size_t> &instance_of, const std::vector<Socket> &sockets,
                std::vector<Instance> *instances) {
    const auto instance_for = [&](Pid pid) -> Instance * {
        for (int hops = 0; hops < 64 && pid > 0; ++hops) {
            const auto it = instance_of.find(pid);
            if (it != instance_of.end()) return &(*instances)[it->second];
            const auto p = by_pid.find(pid);
            if (p == by_pid.end()) return nullptr;
            pid = p->second->ppid;
        }
        return nullptr;
    };
    for (const Socket &s : sockets) {
        if (s.pid == 0 || s.protocol.compare(0, 3, "tcp") != 0) continue;
        if (Instance *i = instance_for(s.pid)) i->ports.insert(s.port);
    }
}

}  // namespace live
}  // namespace asset_collection

#endif
