/* The host's addresses: HOST_IP (the IPv4 address of the interface that carries the default route) and
 * IP_LIST (every address but loopback, the primary one first), from the adapters' unicast addresses. */
#include <algorithm>

#include "collect_shared.h"
#include "windows_host.h"

namespace asset_collection {
namespace live {
namespace {

bool is_loopback_v4(const std::string &a) {
    return a.compare(0, 4, "127.") == 0;
}

bool is_loopback_v6(const std::string &a) {
    return a == "::1";
}

// The default route's interface first, then the other interfaces that are up, then the rest; loopback
// adapters never.
std::vector<const AdapterAddresses *> ordered(const std::vector<AdapterAddresses> &adapters,
                                              uint32_t default_index) {
    // The result points into the caller's adapters, so that vector must outlive it and stay
    // unchanged while it is used.
    std::vector<const AdapterAddresses *> out;
    for (const AdapterAddresses &a : adapters) {
        // Index 0 stands for no default route; then nothing is put first here and the passes below
        // place each adapter.
        if (!a.loopback && a.index == default_index && default_index != 0) out.push_back(&a);
    }
    // Pass 0 takes the adapters that are up, pass 1 the others, each in the given order. With
    // default index 7 and adapters 3 (down), 7, 9 (up), the result is 7, 9, 3.
    for (int pass = 0; pass < 2; ++pass) {
        for (const AdapterAddresses &a : adapters) {
            if (a.loopback || (default_index != 0 && a.index == default_index)) continue;
            if (a.up == (pass == 0)) out.push_back(&a);
        }
    }
    return out;
}

std::string primary_v4(const std::vector<const AdapterAddresses *> &order) {
    for (const AdapterAddresses *a : order) {
        for (const std::string &v4 : a->v4) {
            if (!is_loopback_v4(v4) && v4.compare(0, 8, "169.254.") != 0) return v4;
        }
    }
    for (const AdapterAddresses *a : order) {  // only link-local ones: still better than none
        for (const std::string &v4 : a->v4) {
            if (!is_loopback_v4(v4)) return v4;
        }
    }
    return std::string();
}

}  // namespace

int collect_host_ip(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    std::vector<AdapterAddresses> adapters;
    uint32_t default_index = 0;
    if (!api.adapters(&adapters, &default_index)) {
        WYR_LOG(LOG_ERR, "asset %s: the adapters' addresses cannot be read", ctx.type_name());
        return -1;
    }
    const std::string ip = primary_v4(ordered(adapters, default_index));
    // A failed read gives -1 above; a successful one that finds no usable address gives -2.
    if (ip.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: the host has no IPv4 address but loopback", ctx.type_name());
        return -2;
    }
    nox::json_ptr doc = new_object();
    add_text(doc.get(), "host_ip", ip);
    *out = doc.release();
    return 0;
}

int collect_ip_list(const WindowsApi &api, CollectContext &ctx, cJSON **out) {
    std::vector<AdapterAddresses> adapters;
    uint32_t default_index = 0;
    if (!api.adapters(&adapters, &default_index)) {
        WYR_LOG(LOG_ERR, "asset %s: the adapters' addresses cannot be read", ctx.type_name());
        return -1;
    }
    const auto order = ordered(adapters, default_index);
    std::vector<std::string> all;
    const std::string primary = primary_v4(order);
    // The primary need not be the first address in the order, so it goes in ahead of the walk, and
    // the duplicate check then skips it there.
    if (!primary.empty()) all.push_back(primary);
    for (const AdapterAddresses *a : order) {
        for (const std::string &v4 : a->v4) {
            if (!is_loopback_v4(v4) && std::find(all.begin(), all.end(), v4) == all.end()) all.push_back(v4);
        }
    }
    // A second walk keeps all IPv6 addresses behind the IPv4 ones; link-local ones stay in.
    for (const AdapterAddresses *a : order) {
        for (const std::string &v6 : a->v6) {
            if (!is_loopback_v6(v6) && std::find(all.begin(), all.end(), v6) == all.end()) all.push_back(v6);
        }
    }
    return ip_list_document(all, ctx, out);
}

}  // namespace live
}  // namespace asset_collection
