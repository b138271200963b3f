/*
 * Serves push job notices through a talk manager. Start builds a fresh manager on a new mediator
 * thread, gives it the user's XMPP token, subscribes to this proxy's channel and logs in. The talk
 * thread then calls the Delegate overrides, which forward to the backend's delegate. Stop detaches
 * and destroys the manager. m_notification_state keeps the last push state, so only a change asks
 * for a check of all printers.
 */
#include "proxy/ServiceJobXmppNotifier.h"

#include "base/LogText.h"
#include "base/Assert.h"
#include "base/Logger.h"
#include "talk/Notification.h"
#include "talk/TalkMediatorThread.h"

namespace aio {

ServiceJobXmppNotifier::ServiceJobXmppNotifier(ServiceJobNotifier::Delegate* delegate, const ProxyOptions& options)
    : m_delegate(delegate), m_notification_state(false), m_options(options) {}

ServiceJobXmppNotifier::~ServiceJobXmppNotifier() { Stop(); }

bool ServiceJobXmppNotifier::Start(const CloudProxyInfo& info) {
  SKY_ASSERT(info.IsValid());
  m_proxy_info = info;
  // Without a delegate no notice could be passed on, so no client starts.
  if (m_delegate == NULL) return false;
  // The previous client (if any) is destroyed first: its thread is joined before a new one starts.
  Stop();
  std::unique_ptr<talk_service::TalkManager> manager(
      new talk_service::TalkManager(new talk_service::TalkMediatorThread(m_options.talk), false, false));
  manager->SetDelegate(this);
  // A failed token setting is only logged, and the login below still goes ahead.
  if (!manager->SetAuthToken(info.user_id, info.xmpp_token)) {
    SKY_LOG(error) << "The user id is no XMPP account address; push notification cannot start";
  }
  talk_service::Subscription subscription;
  // With push channel C and proxy id 42 the channel is C/proxy/42.
  subscription.channel = m_options.push_channel + "/proxy/" + info.proxy_id;
  subscription.from = m_options.push_channel;
  manager->AddSubscription(subscription);
  manager->Login();
  m_talk_manager = std::move(manager);
  return true;
}

void ServiceJobXmppNotifier::Stop() {
  if (m_talk_manager) {
    // The delegate is detached before Logout, so teardown makes no calls into this object.
    m_talk_manager->SetDelegate(NULL);
    m_talk_manager->Logout();
    m_talk_manager.reset();
  }
  // Reset, so the next connection's first enabled state counts as a change and triggers a check.
  m_notification_state = false;
}

void ServiceJobXmppNotifier::OnNotificationStateChange(bool notifications_enabled) {
  if (m_delegate == NULL) return;
  // exchange answers the previous state: each switch, on or off, asks for a check of all printers.
  if (m_notification_state.exchange(notifications_enabled) != notifications_enabled) {
    m_delegate->OnJobNotifiedForAll();
  }
}

// A connection that stays up unsubscribed brings no job: push has failed as surely as after a lost
// connection, and the backend polls meanwhile.
void ServiceJobXmppNotifier::OnSubscriptionFailed() {
  if (m_delegate == NULL) return;
  SKY_LOG(warning) << "The push subscription failed or got no answer; push counts as down";
  m_delegate->OnNetworkConnectionError();
}

void ServiceJobXmppNotifier::OnIncomingNotification(const talk_service::Notification& notification) {
  if (m_delegate == NULL) return;
  // The notice's data is taken as the printer id.
  SKY_LOG(info) << "Got printer job notification. PrinterId =" << base::LogText(notification.data);
  m_delegate->OnJobNotifiedForPrinter(notification.data);
}

void ServiceJobXmppNotifier::OnOutgoingNotification() {}

void ServiceJobXmppNotifier::OnDumpLog(const std::string& text) {
  if (m_delegate == NULL) return;
  SKY_LOG(debug) << "TalkService: " << base::LogText(text);
}

void ServiceJobXmppNotifier::OnInvalidToken() {
  // The refusal goes to OnPushSignInRefused, whose default treats it as an invalid token.
  if (m_delegate != NULL) m_delegate->OnPushSignInRefused();
}

void ServiceJobXmppNotifier::OnNetwrokConnectError() {
  if (m_delegate != NULL) m_delegate->OnNetworkConnectionError();
}

}  // namespace aio
