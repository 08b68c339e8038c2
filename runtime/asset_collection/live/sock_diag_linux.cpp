/* Listening TCP and bound UDP sockets of this machine through the kernel's socket diagnostics (netlink
 * sock_diag). The kernel is asked for the sockets in one state only (TCP listening, UDP unconnected), so
 * it walks its listening table rather than every connection, as reading /proc/net/tcp makes it do. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "linux_host.h"

namespace asset_collection {
namespace live {
namespace {

// The kernel's socket states (include/net/tcp_states.h): a listening TCP socket, and a UDP socket that is
// bound but not connected.
constexpr unsigned kStateListen = 10;
constexpr unsigned kStateClose = 7;

class NetlinkSocket {
  public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool send_request(int fd, uint8_t family, uint8_t protocol, uint32_t states, uint32_t seq) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.header.nlmsg_seq = seq;
    msg.request.sdiag_family = family;
    msg.request.sdiag_protocol = protocol;
    msg.request.idiag_states = states;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n =
            ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(sizeof msg)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

SockDiagResult read_sockets_sock_diag(int family, bool tcp, const char *protocol, Pacer &pace,
                                      std::vector<SocketInfo> *out) {
    NetlinkSocket nl;
    if (nl.fd() < 0) return SockDiagResult::kUnavailable;
    static uint32_t next_seq = 1;  // only tells our answers from anything else on the socket
    const uint32_t seq = __atomic_fetch_add(&next_seq, 1, __ATOMIC_RELAXED);
    const uint32_t states = 1u << (tcp ? kStateListen : kStateClose);
    if (!send_request(nl.fd(), static_cast<uint8_t>(family), tcp ? IPPROTO_TCP : IPPROTO_UDP, states, seq)) {
        return SockDiagResult::kUnavailable;
    }
    const size_t first = out->size();
    alignas(nlmsghdr) char buf[32 * 1024];
    for (;;) {
        const ssize_t n = ::recv(nl.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int len = static_cast<int>(n);
        for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return SockDiagResult::kRead;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            if (!pace.step()) {
                out->resize(first);
                return SockDiagResult::kExpired;
            }
            const inet_diag_msg *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            const uint32_t port = ntohs(m->id.idiag_sport);
            if (m->idiag_family != family || port == 0) continue;
            char text[INET6_ADDRSTRLEN];
            if (::inet_ntop(family, m->id.idiag_src, text, sizeof text) == nullptr) continue;
            SocketInfo s;
            s.protocol = protocol;
            s.address = text;
            s.port = port;
            s.inode = m->idiag_inode;
            out->push_back(std::move(s));
        }
        if (len > 0 || n == 0) break;  // an error answer, or a message cut short: not a whole answer
    }
    // No whole answer (no diagnostics for this protocol, an error, a cut-short dump): the caller reads
    // the text table instead, so nothing of this one may stay.
    out->resize(first);
    return SockDiagResult::kUnavailable;
}

}  // namespace live
}  // namespace asset_collection
