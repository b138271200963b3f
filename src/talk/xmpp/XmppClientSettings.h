#ifndef SKYRELAY_TALK_XMPP_XMPPCLIENTSETTINGS_H
#define SKYRELAY_TALK_XMPP_XMPPCLIENTSETTINGS_H

#include <cstdint>
#include <string>

namespace talk_service {

// Namespaces of the XMPP stream and its features.
extern const char kNsClient[];    // "jabber:client"
extern const char kNsStream[];    // "http://etherx.jabber.org/streams"
extern const char kNsTls[];       // "urn:ietf:params:xml:ns:xmpp-tls"
extern const char kNsSasl[];      // "urn:ietf:params:xml:ns:xmpp-sasl"
extern const char kNsBind[];      // "urn:ietf:params:xml:ns:xmpp-bind"
extern const char kNsSession[];   // "urn:ietf:params:xml:ns:xmpp-session"

// How the connection reaches the XMPP server.
enum class ProxyKind { kNone, kHttps, kSocks5, kUnknown };

// Everything one sign-in needs. The manager fills the account part, the task pump the proxy part.
struct XmppClientSettings {
  std::string user;            // node of the account's jabber id
  std::string host;            // domain of the account's jabber id (also the name the TLS
                               // certificate must carry)
  std::string resource;
  bool use_tls = true;
  std::string auth_cookie;     // the token
  std::string token_service;
  std::string server_host;     // where to connect
  std::uint16_t server_port = 5222;
  std::string auth_namespace;  // namespace of the token sign-in's extra attributes
  std::string ca_file;         // CA bundle the server certificate is verified against

  ProxyKind proxy = ProxyKind::kNone;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  bool use_proxy_auth = false;
  std::string proxy_user;
  std::string proxy_password;

  int connect_timeout_ms = 30000;  // TCP, proxy and TLS handshake
  int login_timeout_ms = 60000;    // from the first byte sent until the session is open
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_XMPPCLIENTSETTINGS_H
