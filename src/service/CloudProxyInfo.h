#ifndef SKYRELAY_SERVICE_CLOUDPROXYINFO_H
#define SKYRELAY_SERVICE_CLOUDPROXYINFO_H

#include <string>

namespace aio {

// The five strings that switch the cloud service on.
struct CloudProxyInfo {
  std::string service_url;  // base URL of the cloud print service
  std::string user_id;      // the signed-in account
  std::string print_token;  // login token of the cloud print service
  std::string xmpp_token;   // login token of the push service
  std::string proxy_id;     // this connector's proxy id

  bool IsValid() const {
    return !service_url.empty() && !user_id.empty() && !print_token.empty() && !xmpp_token.empty() &&
           !proxy_id.empty();
  }
};

}  // namespace aio

#endif  // SKYRELAY_SERVICE_CLOUDPROXYINFO_H
