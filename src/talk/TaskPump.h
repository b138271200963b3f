#ifndef SKYRELAY_TALK_TASKPUMP_H
#define SKYRELAY_TALK_TASKPUMP_H

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "settings/WebProxy.h"
#include "talk/Login.h"
#include "talk/Notification.h"
#include "talk/PushTasks.h"
#include "talk/TalkOptions.h"

namespace talk_service {

// Writes the web proxy record into the XMPP settings: an HTTP proxy tunnels with CONNECT, SOCKS4 and
// SOCKS5 both connect by SOCKS5, credentials only when the proxy needs them.
void ApplyWebProxy(bool found, const WebProxy& proxy, XmppClientSettings& settings);

// Runs one sign-in and its push tasks on the talk thread, and passes their events to its delegate.
class TaskPump : private Login::Delegate,
                 private ListenTask::Delegate,
                 private SubscribeTask::Delegate,
                 private SendUpdateTask::Delegate {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnConnectionStateChange(bool connected) = 0;
    virtual void OnDumpLog(const std::string& text) = 0;
    virtual void OnSubscriptionStateChange(bool subscribed) = 0;
    virtual void OnIncomingNotification(const Notification& notification) = 0;
    virtual void OnOutgoingNotification() = 0;
    virtual void OnGotResponse() = 0;
    virtual void OnInvalidToken() = 0;
    virtual void OnNetwrokConnectError() = 0;
  };

  TaskPump(Delegate* delegate, boost::asio::io_context& io, const TalkOptions& options);
  ~TaskPump() override;
  TaskPump(const TaskPump&) = delete;
  TaskPump& operator=(const TaskPump&) = delete;

  void DoLogin(XmppClientSettings settings);
  void RefreshProxySettings(XmppClientSettings& settings);
  // Ends the current sign-in (the delegate hears the disconnect); nothing without one.
  void DoDisconnect();
  // Closes the connection without reporting anything more about it.
  void Abandon();
  void DoListenForUpdates();
  void DoSubscribeForUpdates(const std::vector<Subscription>& subscriptions);
  void DoSendNotification(const Notification& notification);
  // Pings the server; nothing without an open connection.
  void DoPing();
  // The signed-in client, or null.
  XmppClient* client() const;

 private:
  // Login::Delegate
  void OnConnect(std::weak_ptr<XmppClient> client) override;
  void OnGotResponse() override;
  void OnInvalidToken() override;
  void OnNetworkConnectError() override;
  void OnDisconnect() override;
  void OnDumpLog(const std::string& text) override;
  // ListenTask::Delegate
  void OnNotificationReceived(const Notification& notification) override;
  bool IsSubscribed(const std::string& from, const std::string& channel) const override;
  // SubscribeTask::Delegate
  void OnSubscribed() override;
  void OnSubscriptionError() override;

  Delegate* m_delegate;
  boost::asio::io_context& m_io;
  TalkOptions m_options;
  std::weak_ptr<XmppClient> m_client;
  std::unique_ptr<Login> m_login;
  std::vector<Subscription> m_subscriptions;  // every channel asked for on this pump
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_TASKPUMP_H
