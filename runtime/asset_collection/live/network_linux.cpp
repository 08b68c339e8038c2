/* The host's addresses: HOST_IP (the address of the interface that carries the default route) and IP_LIST
 * (every address but loopback). IPv4 addresses come from the kernel's routing tables in /proc/net, where
 * the local ones are the "/32 host LOCAL" entries of fib_trie and each interface's subnets are in route;
 * IPv6 addresses from if_inet6. Where fib_trie cannot be read on the real host, getifaddrs stands in. */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "collect_shared.h"
#include "linux_host.h"

namespace asset_collection {
namespace live {
namespace {

struct V4Route {
    std::string iface;
    uint32_t destination = 0;  // network byte order, as the kernel prints it
    uint32_t mask = 0;
    bool is_default = false;
};

struct HostAddresses {
    std::vector<uint32_t> v4;  // network byte order, in the kernel's order
    std::vector<std::string> v6;
    std::vector<std::pair<std::string, uint32_t>> v4_by_iface;  // only from getifaddrs
};

std::string v4_text(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

bool is_loopback_v4(uint32_t a) {
    return (reinterpret_cast<const unsigned char *>(&a))[0] == 127;
}

std::vector<V4Route> read_routes(const HostView &host) {
    std::vector<V4Route> routes;
    std::string text;
    if (!host.read("/proc/net/route", &text)) return routes;
    const auto lines = split_lines(text);
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = split_fields(lines[i]);
        uint64_t dest = 0, gateway = 0, flags = 0, mask = 0;
        if (f.size() < 8 || !parse_u64(f[1], &dest, 16) || !parse_u64(f[2], &gateway, 16) ||
            !parse_u64(f[3], &flags, 16) || !parse_u64(f[7], &mask, 16))
            continue;
        if ((flags & 1) == 0) continue;  // RTF_UP
        V4Route r;
        r.iface = std::string(f[0]);
        r.destination = static_cast<uint32_t>(dest);  // the kernel prints the raw word: memory order
        r.mask = static_cast<uint32_t>(mask);
        r.is_default = dest == 0 && mask == 0;
        routes.push_back(std::move(r));
    }
    return routes;
}

bool parse_v4(std::string_view text, uint32_t *out) {
    const std::string s(text);
    in_addr a;
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// The local addresses of fib_trie: an address line "|-- A.B.C.D" followed by "/32 host LOCAL".
bool read_fib_trie(const HostView &host, std::vector<uint32_t> *out) {
    std::string text;
    if (!host.read("/proc/net/fib_trie", &text, HostView::kLargeFile)) return false;
    uint32_t last = 0;
    bool have_last = false;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.compare(0, 4, "|-- ") == 0) {
            have_last = parse_v4(trim(line.substr(4)), &last);
        } else if (have_last && line.compare(0, 3, "/32") == 0 &&
                   line.find("host LOCAL") != std::string_view::npos) {
            if (std::find(out->begin(), out->end(), last) == out->end()) out->push_back(last);
        }
    }
    return true;
}

void read_if_inet6(const HostView &host, std::vector<std::string> *out) {
    std::string text;
    if (!host.read("/proc/net/if_inet6", &text)) return;
    for (std::string_view line : split_lines(text)) {
        const auto f = split_fields(line);
        if (f.size() < 6 || f[0].size() != 32) continue;
        unsigned char bytes[16];
        bool ok = true;
        for (size_t i = 0; i < 16 && ok; ++i) {
            uint64_t v = 0;
            ok = parse_u64(f[0].substr(i * 2, 2), &v, 16);
            bytes[i] = static_cast<unsigned char>(v);
        }
        if (!ok || f[5] == "lo") continue;
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(bytes, kLoopback, 16) == 0) continue;
        char buf[INET6_ADDRSTRLEN];
        if (::inet_ntop(AF_INET6, bytes, buf, sizeof buf) == nullptr) continue;
        if (std::find(out->begin(), out->end(), buf) == out->end()) out->emplace_back(buf);
    }
}

void read_getifaddrs(HostAddresses *out) {
    struct ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (const struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t a = 0;
        std::memcpy(
            &a, &reinterpret_cast<const sockaddr_in *>(static_cast<const void *>(i->ifa_addr))->sin_addr, 4);
        if (std::find(out->v4.begin(), out->v4.end(), a) == out->v4.end()) out->v4.push_back(a);
        out->v4_by_iface.emplace_back(i->ifa_name != nullptr ? i->ifa_name : "", a);
    }
    ::freeifaddrs(list);
}

HostAddresses read_addresses(const HostView &host) {
    HostAddresses a;
    if (!read_fib_trie(host, &a.v4) && host.is_real_root()) read_getifaddrs(&a);
    read_if_inet6(host, &a.v6);
    return a;
}

// The address of the default route's interface: the local address inside one of that interface's own
// subnets (or, from getifaddrs, the interface's first address). Else the first non-loopback IPv4.
std::string primary_v4(const HostView &host, const HostAddresses &a) {
    const std::vector<V4Route> routes = read_routes(host);
    for (const V4Route &def : routes) {
        if (!def.is_default) continue;
        for (const V4Route &net : routes) {
            if (net.iface != def.iface || net.is_default || net.mask == 0) continue;
            for (const uint32_t addr : a.v4) {
                if (!is_loopback_v4(addr) && (addr & net.mask) == net.destination) return v4_text(addr);
            }
        }
        for (const auto &named : a.v4_by_iface) {
            if (named.first == def.iface && !is_loopback_v4(named.second)) return v4_text(named.second);
        }
    }
    for (const uint32_t addr : a.v4) {
        if (!is_loopback_v4(addr)) return v4_text(addr);
    }
    return std::string();
}

}  // namespace

int collect_host_ip(const HostView &host, CollectContext &ctx, cJSON **out) {
    const HostAddresses a = read_addresses(host);
    const std::string ip = primary_v4(host, a);
    if (ip.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: the host has no IPv4 address but loopback", ctx.type_name());
        return -2;
    }
    json_ptr doc = new_object();
    add_text(doc.get(), "host_ip", ip);
    *out = doc.release();
    return 0;
}

int collect_ip_list(const HostView &host, CollectContext &ctx, cJSON **out) {
    const HostAddresses a = read_addresses(host);
    // The primary address leads, as it does in the header the plug-in sends.
    std::vector<std::string> all;
    const std::string primary = primary_v4(host, a);
    if (!primary.empty()) all.push_back(primary);
    for (const uint32_t addr : a.v4) {
        const std::string t = v4_text(addr);
        if (!is_loopback_v4(addr) && t != primary) all.push_back(t);
    }
    all.insert(all.end(), a.v6.begin(), a.v6.end());
    return ip_list_document(all, ctx, out);
}

}  // namespace live
}  // namespace asset_collection
