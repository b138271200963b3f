#ifndef SKYRELAY_TALK_TALKOPTIONS_H
#define SKYRELAY_TALK_TALKOPTIONS_H

#include <cstdint>
#include <functional>
#include <string>

#include "settings/WebProxy.h"

namespace talk_service {

// Where and how the push client connects. The process wiring fills these from the configuration;
// tests pass the local emulator's values and short time-outs.
struct TalkOptions {
  std::string server_host = "talk.google.com";
  std::uint16_t server_port = 5222;
  std::string auth_namespace = "http://www.google.com/talk/protocol/auth";
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";

  int connect_timeout_ms = 30000;     // TCP, proxy and TLS handshake
  int login_timeout_ms = 60000;       // until the session is open
  int subscribe_timeout_ms = 60000;   // until the subscription is answered
  int response_timeout_ms = 360000;   // silence on an open connection that counts as lost
  // Silence after which the client pings the server (urn:xmpp:ping), so that a live server's answer
  // keeps an idle connection up; the watchdog then has the rest of response_timeout_ms for the
  // answer. Zero, or not below response_timeout_ms, sends no ping.
  int ping_interval_ms = 300000;
  int retry_login_delay_ms = 10000;   // RetryLogin's delay

  // Fills the web proxy in force; false or an unused proxy means a direct connection. Empty: direct.
  std::function<bool(WebProxy&)> web_proxy;
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_TALKOPTIONS_H
