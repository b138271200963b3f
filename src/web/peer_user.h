#ifndef SKYRELAY_WEB_PEER_USER_H
#define SKYRELAY_WEB_PEER_USER_H

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

namespace http {
namespace server {

// The user of the local process at the other end of a TCP connection on this host, read from the
// kernel's socket table by the connection's addresses and ports: local is this side's end, remote
// the peer's. False when no live socket of a process holds that end (the peer has gone, or the
// connection comes from another host). A header never says who sent a request; this does.
bool LookupPeerUser(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                    uid_t& uid);

// The two ways it is read: the socket diagnostics (netlink), and /proc/net/tcp and tcp6, the
// fallback where the former cannot be asked. The first answers -1 when it could not ask.
int LookupPeerUserByDiag(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                         uid_t& uid);
bool LookupPeerUserInProcTable(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remote, uid_t& uid);

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_PEER_USER_H
