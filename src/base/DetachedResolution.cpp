/*
 * Resolves a host and port to TCP socket addresses on a detached thread and hands the result to a
 * callback. The thread's copy of the shared_ptr keeps the object alive after the caller drops its
 * own. Delivery and Abandon take the same mutex, so a late answer is dropped once abandoned.
 */
#include "base/DetachedResolution.h"

#include <netdb.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace base {

std::shared_ptr<DetachedResolution> DetachedResolution::Start(const std::string& host, const std::string& port,
                                                              Deliver deliver) {
  auto resolution = std::make_shared<DetachedResolution>();
  resolution->m_deliver = std::move(deliver);
  try {
    // host and port are captured by value, since the caller's strings may be gone before the
    // thread runs.
    std::thread([resolution, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::vector<Address> addresses;
      for (const addrinfo* entry = found; error == 0 && entry != nullptr; entry = entry->ai_next) {
        // An entry longer than sockaddr_storage would not fit the copy, so it is skipped.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address{};
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
      }
      if (found != nullptr) ::freeaddrinfo(found);
      std::lock_guard<std::mutex> lock(resolution->m_mutex);
      if (resolution->m_deliver) resolution->m_deliver(error, addresses);
      // Cleared after the call, so deliver runs at most once.
      resolution->m_deliver = nullptr;
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be started.
    return nullptr;
  }
  return resolution;
}

void DetachedResolution::Abandon() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_deliver = nullptr;
}

}  // namespace base
