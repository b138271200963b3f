#ifndef SKYRELAY_WEB_REQUEST_H
#define SKYRELAY_WEB_REQUEST_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "web/header.h"

namespace http {
namespace server {

// One request as received from a client.
struct request {
  std::string method;   // method token of the request line, as received
  std::string uri;      // request target as received, not decoded
  std::string raw;      // every byte received on the connection so far
  std::string body;     // the body bytes of a POST request, exactly as sent
  std::vector<header> headers;  // in arrival order; folded lines appended to the previous value
  // The user of the process that sent it, from the kernel's socket table; unknown when that process
  // could not be found (it had gone, say).
  bool peer_known = false;
  uid_t peer_uid = 0;

  // Value of the first header whose name equals `name` ignoring case; null when there is none.
  const std::string* FindHeader(const std::string& name) const;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_REQUEST_H
