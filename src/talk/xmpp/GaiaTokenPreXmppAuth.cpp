/*
 * Supplies the token sign-in for XMPP SASL. ChooseBestSaslMechanism accepts only
 * kGaiaAuthMechanism from the server's offer. CreateSaslMechanism then builds a
 * GaiaCookieMechanism that carries copies of the stored username, token, service and namespace,
 * and its StartSaslAuth produces the auth element that opens the exchange. The status accessors in
 * the header report a finished, authorized state without any exchange of their own.
 */
#include "talk/xmpp/GaiaTokenPreXmppAuth.h"

#include "base/Base64.h"
#include "talk/xmpp/XmppClientSettings.h"

namespace talk_service {

const char kGaiaAuthMechanism[] = "X-GOOGLE-TOKEN";

namespace {

class GaiaCookieMechanism : public SaslMechanism {
 public:
  GaiaCookieMechanism(std::string mechanism, std::string username, std::string cookie,
                      std::string token_service, std::string auth_namespace)
      : m_mechanism(std::move(mechanism)),
        m_username(std::move(username)),
        m_cookie(std::move(cookie)),
        m_token_service(std::move(token_service)),
        m_auth_namespace(std::move(auth_namespace)) {}

  std::string GetMechanismName() const override { return m_mechanism; }

  std::unique_ptr<XmlElement> StartSaslAuth() const override {
    auto auth = std::make_unique<XmlElement>(QName(kNsSasl, "auth"));
    auth->SetAttr(QName("", "mechanism"), m_mechanism);
    // The service attribute is left out when no token service was given; the two attributes below
    // are always set, qualified by m_auth_namespace.
    if (!m_token_service.empty()) auth->SetAttr(QName(m_auth_namespace, "service"), m_token_service);
    auth->SetAttr(QName(m_auth_namespace, "allow-generated-jid"), "true");
    auth->SetAttr(QName(m_auth_namespace, "client-uses-full-bind-result"), "true");
    // The credentials follow the SASL PLAIN layout with an empty authorization id: NUL, username,
    // NUL, token. For username "a@b" and token "t" that is the six bytes \0a@b\0t, Base64-encoded
    // as the element's text; size() is passed so the embedded NULs are kept.
    std::string credentials;
    credentials += '\0';
    credentials += m_username;
    credentials += '\0';
    credentials += m_cookie;
    auth->AddText(base::Base64::base64_encode(credentials.data(),
                                              static_cast<unsigned int>(credentials.size())));
    return auth;
  }

 private:
  std::string m_mechanism;
  std::string m_username;
  std::string m_cookie;
  std::string m_token_service;
  std::string m_auth_namespace;
};

}  // namespace

GaiaTokenPreXmppAuth::GaiaTokenPreXmppAuth(const std::string& username, const std::string& token,
                                           const std::string& token_service,
                                           const std::string& auth_namespace)
    : m_username(username), m_token(token), m_token_service(token_service), m_auth_namespace(auth_namespace) {}

std::string GaiaTokenPreXmppAuth::ChooseBestSaslMechanism(const std::vector<std::string>& mechanisms,
                                                          bool /*encrypted*/) const {
  for (const std::string& m : mechanisms) {
    // The first offered name equal to kGaiaAuthMechanism wins and the encrypted flag plays no
    // part; an empty result means no usable mechanism was offered.
    if (m == kGaiaAuthMechanism) return m;
  }
  return std::string();
}

std::unique_ptr<SaslMechanism> GaiaTokenPreXmppAuth::CreateSaslMechanism(const std::string& mechanism) const {
  // Any other name yields null, so only the mechanism chosen above can be created.
  if (mechanism != kGaiaAuthMechanism) return nullptr;
  return std::make_unique<GaiaCookieMechanism>(mechanism, m_username, m_token, m_token_service,
                                               m_auth_namespace);
}

}  // namespace talk_service
