#ifndef SKYRELAY_PROXY_SERVICEJOBXMPPNOTIFIER_H
#define SKYRELAY_PROXY_SERVICEJOBXMPPNOTIFIER_H

#include <atomic>
#include <memory>
#include <string>

#include "proxy/ServiceJobNotifier.h"
#include "talk/TalkManager.h"

namespace aio {

// Push: keeps a push client subscribed to this connector's channel and passes every push on as a
// job check of the printer it names. Each Start makes a new push client; Stop destroys it, which
// joins its talk thread, so no delegate call follows Stop.
class ServiceJobXmppNotifier : public ServiceJobNotifier, public talk_service::TalkManager::Delegate {
 public:
  ServiceJobXmppNotifier(ServiceJobNotifier::Delegate* delegate, const ProxyOptions& options = ProxyOptions());
  ~ServiceJobXmppNotifier() override;

  bool Start(const CloudProxyInfo& info) override;
  void Stop() override;

  // talk_service::TalkManager::Delegate (talk thread)
  void OnNotificationStateChange(bool notifications_enabled) override;
  void OnSubscriptionFailed() override;
  void OnIncomingNotification(const talk_service::Notification& notification) override;
  void OnOutgoingNotification() override;
  void OnDumpLog(const std::string& text) override;
  void OnInvalidToken() override;
  void OnNetwrokConnectError() override;

 private:
  ServiceJobNotifier::Delegate* m_delegate;
  CloudProxyInfo m_proxy_info;
  std::atomic<bool> m_notification_state;
  std::unique_ptr<talk_service::TalkManager> m_talk_manager;
  const ProxyOptions m_options;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_SERVICEJOBXMPPNOTIFIER_H
