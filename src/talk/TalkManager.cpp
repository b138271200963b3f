/*
 * Keeps the session state as atomic flags and drives the talk thread. Calls on the owner's thread
 * check the flags and post work there. Observer callbacks on the talk thread update the same flags
 * and forward to the delegate, which is read atomically on each call.
 */
#include "talk/TalkManager.h"

#include "base/Logger.h"
#include "talk/xmpp/Jid.h"

namespace talk_service {

const char TalkManager::kResource[] = "chrome-sync";
const char TalkManager::kTokenService[] = "chromiumsync";

TalkManager::TalkManager(TalkMediatorThread* thread, bool invalidate_xmpp_auth_token,
                         bool allow_insecure_connection)
    : m_thread(thread),
      m_invalidate_xmpp_auth_token(invalidate_xmpp_auth_token),
      m_allow_insecure_connection(allow_insecure_connection) {
  m_thread->Start();
  Set(kThreadStarted);
}

TalkManager::~TalkManager() {
  // Logout clears the observer before the thread is joined. After an earlier Logout,
  // kThreadStarted is already clear and nothing is posted again.
  if (Has(kThreadStarted)) Logout();
  m_thread.reset();  // joins the talk thread: no call into this object follows
}

void TalkManager::SetDelegate(Delegate* delegate) { m_delegate = delegate; }

// The jabber id's node becomes the user and its domain the host; the server address comes from the
// talk thread's options.
bool TalkManager::SetAuthToken(const std::string& email, const std::string& token) {
  Jid jid(email);
  if (!jid.IsValid() || jid.node().empty()) {
    SKY_LOG(error) << "XMPP: the account id is no usable jabber id";
    return false;
  }
  m_settings.user = jid.node();
  m_settings.host = jid.domain();
  m_settings.resource = kResource;
  m_settings.use_tls = true;
  m_settings.auth_cookie = token;
  m_settings.token_service = kTokenService;
  m_settings.server_host = m_thread->options().server_host;
  m_settings.server_port = m_thread->options().server_port;
  Set(kTokenSet);
  return true;
}

void TalkManager::AddSubscription(const Subscription& subscription) {
  {
    std::lock_guard<std::mutex> lock(m_subscriptions_mutex);
    m_subscriptions.push_back(subscription);
  }
  // While connected, the whole list is sent again. The pump records each channel and sender pair
  // once, so repeats add no duplicate entries.
  if (Has(kConnected)) m_thread->SubscribeForUpdates(Subscriptions());
}

std::vector<Subscription> TalkManager::Subscriptions() const {
  std::lock_guard<std::mutex> lock(m_subscriptions_mutex);
  return m_subscriptions;
}

bool TalkManager::Login() {
  // The observer is attached before the checks, so even a Login that returns false reattaches it
  // after a Logout.
  m_thread->ResetObserver(this);
  if (!Has(kTokenSet) || (m_state & (kLoginRequested | kConnected)) != 0) return false;
  Set(kLoginRequested);
  m_thread->Login(m_settings);
  return true;
}

bool TalkManager::Logout() {
  if (!Has(kThreadStarted)) return false;
  // kTokenSet is left set, so a later Login can reuse the stored settings.
  Clear(kThreadStarted | kLoginRequested | kConnected | kSubscribed);
  m_thread->ResetObserver(nullptr);
  m_thread->Logout();
  return true;
}

bool TalkManager::SendNotification(const Notification& notification) {
  if (!Has(kConnected | kSubscribed)) return false;
  m_thread->SendNotification(notification);
  return true;
}

// ---- observer (talk thread) ----

void TalkManager::OnConnectionStateChange(bool connected) {
  // On connect, the listener is posted before the subscription, and the single talk thread runs
  // them in that order, so a push that comes right after the answer already finds a listener.
  Clear(kLoginRequested);
  if (connected) {
    Set(kConnected);
    m_thread->ListenForUpdates();
    m_thread->SubscribeForUpdates(Subscriptions());
  } else {
    Clear(kConnected);
    SetSubscribed(false);
  }
}

// Only the subscribe task reports here; a connection that went down goes through SetSubscribed alone.
void TalkManager::OnSubscriptionStateChange(bool subscribed) {
  SetSubscribed(subscribed);
  if (subscribed) return;
  if (Delegate* d = m_delegate) d->OnSubscriptionFailed();
}

void TalkManager::SetSubscribed(bool subscribed) {
  if (subscribed) Set(kSubscribed);
  else Clear(kSubscribed);
  if (Delegate* d = m_delegate) d->OnNotificationStateChange(subscribed);
}

void TalkManager::OnIncomingNotification(const Notification& notification) {
  if (Delegate* d = m_delegate) d->OnIncomingNotification(notification);
}

void TalkManager::OnOutgoingNotification() {
  if (Delegate* d = m_delegate) d->OnOutgoingNotification();
}

void TalkManager::OnDumpLog(const std::string& text) {
  if (Delegate* d = m_delegate) d->OnDumpLog(text);
}

void TalkManager::OnInvalidToken() {
  if (Delegate* d = m_delegate) d->OnInvalidToken();
}

void TalkManager::OnNetworkConnectError() {
  if (Delegate* d = m_delegate) d->OnNetwrokConnectError();
}

}  // namespace talk_service
