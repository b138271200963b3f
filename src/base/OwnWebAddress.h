#ifndef SKYRELAY_BASE_OWNWEBADDRESS_H
#define SKYRELAY_BASE_OWNWEBADDRESS_H

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace base {

// The port of this process's own web user interface on the loopback addresses (0: none). No
// outgoing connection of the connector reaches a loopback address at that port: whoever names an
// address (a cloud job's ticket or document, a redirect, a proxy script or setting, the XMPP server)
// must not reach the page as this process's user, an administrator.
void SetOwnWebPort(unsigned short port);
unsigned short OwnWebPort();
// Whether a request to host (as a URL names it: a name, an IPv4 number in any form the resolver
// takes, or a bracketed IPv6 literal) at port reaches the own web user interface: "localhost" or a
// name under it, a loopback address (IPv4-mapped ones too), or the unspecified address (which
// connects to this host).
bool IsOwnWebAddress(const std::string& host, unsigned short port);
// The same for a resolved socket address (IPv4 or IPv6), as a connection is about to be opened to
// it: the check that no name leading there gets through.
bool IsOwnWebEndpoint(const sockaddr* address, std::size_t length);

}  // namespace base

#endif  // SKYRELAY_BASE_OWNWEBADDRESS_H
