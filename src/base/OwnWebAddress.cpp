/*
 * Decides whether a host, as a URL names it, leads to this process's own web interface, and
 * whether a resolved socket address does. That means a localhost name, a loopback address or the
 * unspecified address, at the port set by SetOwnWebPort. Every check answers false while that port
 * is 0.
 */
#include "base/OwnWebAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cstring>

namespace base {

namespace {

// Read and written atomically, so setting the port and checking against it may happen on different
// threads.
std::atomic<unsigned short> g_own_web_port{0};

// A loopback address, or the unspecified one (a connection to it reaches this host's loopback).
bool IsLoopbackV4(const in_addr& address) {
  const uint32_t host = ntohl(address.s_addr);
  return (host >> 24) == 127 || host == 0;
}

bool IsLoopbackV6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  in_addr v4{};
  std::memcpy(&v4, &address.s6_addr[12], 4);
  return IsLoopbackV4(v4);
}

}  // namespace

void SetOwnWebPort(unsigned short port) { g_own_web_port = port; }

unsigned short OwnWebPort() { return g_own_web_port.load(); }

bool IsOwnWebAddress(const std::string& host, unsigned short port) {
  const unsigned short own = g_own_web_port.load();
  if (own == 0 || port != own || host.empty()) return false;
  std::string name = host;
  if (name.back() == '.') name.pop_back();  // the root's dot: "localhost." is localhost
  const std::string suffix = ".localhost";
  // The size test keeps ".localhost" alone from matching, while "a.localhost" (11 bytes against
  // 10) does.
  if (strcasecmp(name.c_str(), "localhost") == 0 ||
      (name.size() > suffix.size() &&
       strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0)) {
    return true;
  }
  in_addr v4{};
  // inet_aton takes every form the resolver does ("127.1", "0x7f.1", "2130706433").
  if (::inet_aton(name.c_str(), &v4) != 0) return IsLoopbackV4(v4);
  // A bracketed literal such as "[::1]" loses its brackets, and a zone such as "%eth0" is cut off,
  // before inet_pton parses it.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::size_t zone = name.find('%');
  if (zone != std::string::npos) name.erase(zone);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IsLoopbackV6(v6);
}

bool IsOwnWebEndpoint(const sockaddr* address, std::size_t length) {
  const unsigned short own = g_own_web_port.load();
  if (own == 0 || address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return ntohs(v4->sin_port) == own && IsLoopbackV4(v4->sin_addr);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return ntohs(v6->sin6_port) == own && IsLoopbackV6(v6->sin6_addr);
  }
  return false;
}

}  // namespace base
