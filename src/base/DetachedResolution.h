#ifndef SKYRELAY_BASE_DETACHEDRESOLUTION_H
#define SKYRELAY_BASE_DETACHEDRESOLUTION_H

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace base {

// One name resolved (getaddrinfo, TCP) on a thread of its own that nobody waits for: a DNS server
// that never answers holds neither the caller nor a stop; the thread ends with the resolver's own
// time-outs. The caller bounds its own wait (a timer) and abandons the resolution when it gives up
// or ends.
class DetachedResolution {
 public:
  struct Address {
    sockaddr_storage address;
    socklen_t length;
  };
  // error: 0, or getaddrinfo's code (gai_strerror says it).
  using Deliver = std::function<void(int error, const std::vector<Address>& addresses)>;

  // Starts resolving; deliver is called once, on the resolving thread, unless Abandon() came first.
  // Null when no thread could be started (deliver is not called then).
  static std::shared_ptr<DetachedResolution> Start(const std::string& host, const std::string& port,
                                                   Deliver deliver);
  // From now on deliver is not called; one under way has returned when this returns.
  void Abandon();

 private:
  std::mutex m_mutex;
  Deliver m_deliver;
};

}  // namespace base

#endif  // SKYRELAY_BASE_DETACHEDRESOLUTION_H
