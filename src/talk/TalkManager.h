#ifndef SKYRELAY_TALK_TALKMANAGER_H
#define SKYRELAY_TALK_TALKMANAGER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "talk/Notification.h"
#include "talk/TalkMediatorThread.h"
#include "talk/xmpp/XmppClientSettings.h"

namespace talk_service {

// The push client's entry point: signs in to the XMPP push service with a token, subscribes push
// channels and reports to its delegate. Created, configured and destroyed on the caller's thread;
// every delegate call arrives on the talk thread, and none follows the destructor.
class TalkManager : private TalkMediatorThread::Observer {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // true: the subscription was confirmed; false: it failed, or the connection went down.
    virtual void OnNotificationStateChange(bool notifications_enabled) = 0;
    // After OnNotificationStateChange(false) for a subscription that was refused, or not answered in
    // time, while the connection stays up: no push will come on this connection.
    virtual void OnSubscriptionFailed() {}
    virtual void OnIncomingNotification(const Notification& notification) = 0;
    virtual void OnOutgoingNotification() = 0;
    virtual void OnDumpLog(const std::string& text) = 0;
    // The server refused the token.
    virtual void OnInvalidToken() = 0;
    // The connection was lost or could not be made (once per connection), or stayed silent too long.
    virtual void OnNetwrokConnectError() = 0;
  };

  enum StateFlags : unsigned {
    kThreadStarted = 0x1,
    kTokenSet = 0x2,
    kLoginRequested = 0x4,
    kConnected = 0x8,
    kSubscribed = 0x10,
  };

  static const char kResource[];      // "chrome-sync"
  static const char kTokenService[];  // "chromiumsync"

  // Takes the thread over and starts it. The two options are kept and have no other use.
  TalkManager(TalkMediatorThread* thread, bool invalidate_xmpp_auth_token, bool allow_insecure_connection);
  virtual ~TalkManager();
  TalkManager(const TalkManager&) = delete;
  TalkManager& operator=(const TalkManager&) = delete;

  void SetDelegate(Delegate* delegate);
  // False, changing nothing, when the e-mail is no jabber id with a user part.
  bool SetAuthToken(const std::string& email, const std::string& token);
  void AddSubscription(const Subscription& subscription);
  // False (nothing posted) without a token, or while signing in or connected.
  bool Login();
  // False when already logged out.
  bool Logout();
  // False unless connected and subscribed.
  bool SendNotification(const Notification& notification);

  unsigned state() const { return m_state; }
  const XmppClientSettings& settings() const { return m_settings; }

 private:
  void OnConnectionStateChange(bool connected) override;
  void OnSubscriptionStateChange(bool subscribed) override;
  void OnIncomingNotification(const Notification& notification) override;
  void OnOutgoingNotification() override;
  void OnDumpLog(const std::string& text) override;
  void OnInvalidToken() override;
  void OnNetworkConnectError() override;

  void SetSubscribed(bool subscribed);
  void Set(unsigned flags) { m_state.fetch_or(flags); }
  void Clear(unsigned flags) { m_state.fetch_and(~flags); }
  bool Has(unsigned flags) const { return (m_state & flags) == flags; }
  // A copy of the list: it grows on the caller's thread and is read on the talk thread.
  std::vector<Subscription> Subscriptions() const;

  std::atomic<Delegate*> m_delegate{nullptr};
  std::atomic<unsigned> m_state{0};
  XmppClientSettings m_settings;
  std::unique_ptr<TalkMediatorThread> m_thread;
  bool m_invalidate_xmpp_auth_token;
  bool m_allow_insecure_connection;
  mutable std::mutex m_subscriptions_mutex;
  std::vector<Subscription> m_subscriptions;  // under m_subscriptions_mutex
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_TALKMANAGER_H
