#ifndef SKYRELAY_TESTS_TALK_TALKTESTSETUP_H
#define SKYRELAY_TESTS_TALK_TALKTESTSETUP_H

#include <cstdint>
#include <string>

#include <json/json.h>

#include "FakeXmppServer.h"
#include "support/DevCloud.h"
#include "talk/TalkOptions.h"

// The push client's options for a local server: its address and CA, and time-outs short enough for
// a test.
inline talk_service::TalkOptions ServerOptions(const std::string& host, std::uint16_t port,
                                               const std::string& ca_file) {
  talk_service::TalkOptions o;
  o.server_host = host;
  o.server_port = port;
  o.ca_file = ca_file;
  o.connect_timeout_ms = 5000;
  o.login_timeout_ms = 5000;
  o.subscribe_timeout_ms = 5000;
  return o;
}

inline talk_service::TalkOptions FakeServerOptions(const FakeXmppServer& server) {
  return ServerOptions("127.0.0.1", server.port(), server.ca_file());
}

inline talk_service::TalkOptions DevCloudOptions(const testsupport::DevCloud& cloud) {
  talk_service::TalkOptions o =
      ServerOptions(cloud.xmpp_host(), static_cast<std::uint16_t>(cloud.xmpp_port()), cloud.ca_file());
  o.auth_namespace = cloud.xmpp_auth_namespace();
  return o;
}

// Stores one printer of the proxy in devcloud's cloud print service (so that queued jobs push on the
// proxy's channel) and answers its id. Throws when devcloud refuses it.
inline std::string AddProxyPrinter(const testsupport::DevCloud& cloud, const std::string& proxy) {
  Json::Value printer;
  printer["name"] = "talk-test";
  printer["proxy"] = proxy;
  return cloud.AddPrinter(printer)["id"].asString();
}

#endif  // SKYRELAY_TESTS_TALK_TALKTESTSETUP_H
