#ifndef SKYRELAY_TALK_LOGIN_H
#define SKYRELAY_TALK_LOGIN_H

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "talk/xmpp/XmppClient.h"
#include "talk/xmpp/XmppClientSettings.h"

namespace talk_service {

extern const char kStreamLanguage[];  // "en"

// One sign-in to the XMPP server: builds the client, its socket and the token authenticator, and
// reports the connection's life to its delegate. Every connection that ends is reported exactly once:
// as an invalid token when the server refused the token, else as a network error.
class Login {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnConnect(std::weak_ptr<XmppClient> client) = 0;
    virtual void OnGotResponse() = 0;
    virtual void OnInvalidToken() = 0;
    virtual void OnNetworkConnectError() = 0;
    virtual void OnDisconnect() = 0;
    virtual void OnDumpLog(const std::string& text) = 0;
  };

  explicit Login(Delegate* delegate);
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  void DoLogin(boost::asio::io_context& io, const XmppClientSettings& settings);
  // Ends this sign-in: the connection closes, the delegate hears OnDisconnect and then nothing more.
  void DoLogout();

 private:
  void OnStateChange(XmppClient::State state);
  void ClearClient();

  std::shared_ptr<XmppClient> m_client;
  Delegate* m_delegate;
  bool m_opened = false;
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_LOGIN_H
