#ifndef SKYRELAY_TALK_XMPP_GAIATOKENPREXMPPAUTH_H
#define SKYRELAY_TALK_XMPP_GAIATOKENPREXMPPAUTH_H

#include <memory>
#include <string>
#include <vector>

#include "talk/xmpp/XmlElement.h"

namespace talk_service {

extern const char kGaiaAuthMechanism[];  // "X-GOOGLE-TOKEN"

// One SASL mechanism: builds the auth element that starts the exchange.
class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;
  virtual std::string GetMechanismName() const = 0;
  virtual std::unique_ptr<XmlElement> StartSaslAuth() const = 0;
};

// Signs in with an account token instead of a password, by the "X-GOOGLE-TOKEN" mechanism.
class GaiaTokenPreXmppAuth {
 public:
  // username is the bare jabber id (user@domain); auth_namespace qualifies the extra attributes of
  // the auth element.
  GaiaTokenPreXmppAuth(const std::string& username, const std::string& token,
                       const std::string& token_service, const std::string& auth_namespace);

  bool IsAuthDone() const { return true; }
  bool IsAuthorized() const { return true; }
  bool HadError() const { return false; }
  int GetError() const { return 0; }
  std::string GetAuthCookie() const { return std::string(); }

  // "X-GOOGLE-TOKEN" when the server offers exactly that mechanism, else the empty text.
  std::string ChooseBestSaslMechanism(const std::vector<std::string>& mechanisms, bool encrypted) const;
  // The mechanism of that name, or null for any name but "X-GOOGLE-TOKEN".
  std::unique_ptr<SaslMechanism> CreateSaslMechanism(const std::string& mechanism) const;

 private:
  std::string m_username;
  std::string m_token;
  std::string m_token_service;
  std::string m_auth_namespace;
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_XMPP_GAIATOKENPREXMPPAUTH_H
