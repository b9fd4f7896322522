/*
 * Names the account behind the far end of a TCP connection by looking up that end's socket in the
 * kernel. Of passes the peer's address and port as the source, because seen from the client's
 * socket that is its own end. Where the lookup gives nothing, or on other platforms, the peer's
 * address is the answer.
 */
#include "api/ApiPeer.h"

#include <QTcpSocket>
#include <cstring>
#include <optional>

#ifdef Q_OS_LINUX
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// The owner of the socket whose own end is from and whose other end is to,
// asked of the kernel's socket table (no privilege needed).
std::optional<uint> OwnerOf(const QHostAddress& from, quint16 fromPort, const QHostAddress& to,
                            quint16 toPort) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up the one socket that matches the id instead of
    // listing them all.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The kernel expects ports and addresses in network byte order.
    request.body.id.idiag_sport = htons(fromPort);
    request.body.id.idiag_dport = htons(toPort);
    // Marks the cookie as unknown, so the socket is matched by its addresses and ports alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (from.protocol() == QAbstractSocket::IPv4Protocol) {
        request.body.sdiag_family = AF_INET;
        request.body.id.idiag_src[0] = htonl(from.toIPv4Address());
        request.body.id.idiag_dst[0] = htonl(to.toIPv4Address());
    } else {
        request.body.sdiag_family = AF_INET6;
        const Q_IPV6ADDR a = from.toIPv6Address();
        const Q_IPV6ADDR b = to.toIPv6Address();
        std::memcpy(request.body.id.idiag_src, &a, sizeof a);
        std::memcpy(request.body.id.idiag_dst, &b, sizeof b);
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    std::optional<uint> owner;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buffer[1024];
        // The kernel handles the request during sendto, so the answer is already waiting and the
        // call need not block.
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer);
        // An error answer has another message type and fails here, which leaves the owner empty.
        if (size > 0 && NLMSG_OK(answer, static_cast<unsigned>(size)) &&
            answer->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            answer->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer))->idiag_uid;
        }
    }
    ::close(fd);
    return owner;
}
#endif

}  // namespace

QString ApiPeer::Of(const QTcpSocket& socket) {
#ifdef Q_OS_LINUX
    if (const auto uid = OwnerOf(socket.peerAddress(), socket.peerPort(), socket.localAddress(),
                                 socket.localPort()))
        return QStringLiteral("uid %1").arg(*uid);
#endif
    return socket.peerAddress().toString();
}
