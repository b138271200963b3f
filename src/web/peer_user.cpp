#include "web/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace http {
namespace server {

namespace {

using boost::asio::ip::tcp;

// A socket that a process holds (orphaned and time-wait sockets have no inode, and time-wait ones
// report uid 0), and not a listener that merely shares the port.
bool IsHeldConnection(unsigned state, unsigned long inode) {
  return inode != 0 && state != TCP_LISTEN && state != TCP_TIME_WAIT && state != TCP_CLOSE;
}

// The address as the kernel keeps it: 4 or 16 bytes in network order.
void CopyAddress(const tcp::endpoint& end, __be32* out) {
  if (end.address().is_v4()) {
    const auto bytes = end.address().to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = end.address().to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// An IPv4-mapped IPv6 end (::ffff:127.0.0.1) as the IPv4 end it stands for; others as they are.
tcp::endpoint Unmapped(const tcp::endpoint& end) {
  if (end.address().is_v6() && end.address().to_v6().is_v4_mapped()) {
    return tcp::endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, end.address().to_v6()),
                         end.port());
  }
  return end;
}

// An IPv4 end as an IPv6 socket sees it: ::ffff:a.b.c.d.
tcp::endpoint Mapped(const tcp::endpoint& end) {
  return tcp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, end.address().to_v4()),
                       end.port());
}

// A socket address as the diagnostics report it, in its IPv6 form (an IPv4 one mapped), to compare
// addresses whichever family the peer's socket has.
std::array<unsigned char, 16> AsV6(unsigned char family, const __be32* words) {
  std::array<unsigned char, 16> bytes{};
  if (family == AF_INET) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], words, 4);
  } else {
    std::memcpy(bytes.data(), words, 16);
  }
  return bytes;
}

// "ADDRESS:PORT" as /proc/net/tcp[6] prints a socket's end: each 32-bit word of the address as the
// machine reads it, in hexadecimal.
std::string ProcText(const tcp::endpoint& end) {
  __be32 words[4] = {0, 0, 0, 0};
  CopyAddress(end, words);
  const int count = end.address().is_v4() ? 1 : 4;
  std::string text;
  char part[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(part, sizeof(part), "%08X", static_cast<unsigned>(words[i]));
    text += part;
  }
  std::snprintf(part, sizeof(part), ":%04X", static_cast<unsigned>(end.port()));
  return text + part;
}

}  // namespace

int LookupPeerUserByDiag(const tcp::endpoint& local_end, const tcp::endpoint& remote_end, uid_t& uid) {
  const tcp::endpoint local = Unmapped(local_end);
  const tcp::endpoint remote = Unmapped(remote_end);
  if (local.address().is_v4() != remote.address().is_v4()) return 0;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // The kernel answers at once; the bound only guards against a kernel that never does.
  const timeval bound{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));

  // The peer's own socket: its source is the remote end, its destination ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  // The kernel finds an IPv6 socket connected to an IPv4 address (a dual-stack client) by its IPv4
  // ends too, and reports it in its own family.
  const unsigned char family = remote.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(remote.port());
  message.request.id.idiag_dport = htons(local.port());
  CopyAddress(remote, message.request.id.idiag_src);
  CopyAddress(local, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    ::close(fd);
    return -1;
  }

  alignas(nlmsghdr) char buffer[8192];
  int result = -1;
  for (bool more = true; more;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    more = false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No such socket: the peer has gone. Anything else: the lookup itself failed.
        result = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT ? 0 : -1;
        break;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        if (result < 0) result = 0;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const bool same_ends =
          found->id.idiag_sport == message.request.id.idiag_sport &&
          found->id.idiag_dport == message.request.id.idiag_dport &&
          AsV6(found->idiag_family, found->id.idiag_src) == AsV6(family, message.request.id.idiag_src) &&
          AsV6(found->idiag_family, found->id.idiag_dst) == AsV6(family, message.request.id.idiag_dst);
      if (same_ends && IsHeldConnection(found->idiag_state, found->idiag_inode)) {
        uid = found->idiag_uid;
        result = 1;
      } else if (result < 0) {
        result = 0;
      }
      more = (h->nlmsg_flags & NLM_F_MULTI) != 0 && result != 1;
    }
  }
  ::close(fd);
  return result;
}

namespace {

bool FindInProcTable(const char* path, const tcp::endpoint& local, const tcp::endpoint& remote, uid_t& uid) {
  std::ifstream table(path);
  const std::string source = ProcText(remote);
  const std::string destination = ProcText(local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, timers, retransmits;
    std::string state_text, queues;
    unsigned long owner = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> from >> to >> state_text >> queues >> timers >> retransmits >> owner >> timeout >> inode)) {
      continue;
    }
    if (from != source || to != destination) continue;
    const unsigned state = static_cast<unsigned>(std::strtoul(state_text.c_str(), nullptr, 16));
    if (!IsHeldConnection(state, inode)) continue;
    uid = static_cast<uid_t>(owner);
    return true;
  }
  return false;
}

}  // namespace

bool LookupPeerUserInProcTable(const tcp::endpoint& local_end, const tcp::endpoint& remote_end, uid_t& uid) {
  const tcp::endpoint local = Unmapped(local_end);
  const tcp::endpoint remote = Unmapped(remote_end);
  if (local.address().is_v4() != remote.address().is_v4()) return false;
  if (local.address().is_v6()) return FindInProcTable("/proc/net/tcp6", local, remote, uid);
  // A dual-stack client's socket is in the IPv6 table, with the IPv4 ends mapped.
  return FindInProcTable("/proc/net/tcp", local, remote, uid) ||
         FindInProcTable("/proc/net/tcp6", Mapped(local), Mapped(remote), uid);
}

bool LookupPeerUser(const tcp::endpoint& local, const tcp::endpoint& remote, uid_t& uid) {
  const int found = LookupPeerUserByDiag(local, remote, uid);
  if (found >= 0) return found == 1;
  return LookupPeerUserInProcTable(local, remote, uid);
}

}  // namespace server
}  // namespace http
