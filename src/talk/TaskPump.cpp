/*
 * Owns one sign-in: a Login object, and once connected a weak reference to its XmppClient, onto
 * which it queues listen, subscribe, send and ping tasks. Events from the login and the tasks come
 * back through its delegate interfaces. They reach its own delegate only while that is set, and
 * the destructor clears it first. It also keeps the subscribed channel and sender pairs that
 * ListenTask consults.
 */
#include "talk/TaskPump.h"

#include <algorithm>

#include "base/Logger.h"
#include "base/StringUtility.h"

namespace talk_service {

// HTTP maps to kHttps, both SOCKS kinds to kSocks5, and any other type to kUnknown. A port outside
// 1 to 65535 falls back to a direct connection. Credentials are copied only when the proxy needs
// them.
void ApplyWebProxy(bool found, const WebProxy& proxy, XmppClientSettings& settings) {
  if (!found || !proxy.use_proxy) {
    settings.proxy = ProxyKind::kNone;
    return;
  }
  switch (proxy.type) {
    case WebProxy::WEB_PROXY_HTTP: settings.proxy = ProxyKind::kHttps; break;
    case WebProxy::WEB_PROXY_SOCKS4:
    case WebProxy::WEB_PROXY_SOCKS5: settings.proxy = ProxyKind::kSocks5; break;
    default: settings.proxy = ProxyKind::kUnknown; break;
  }
  if (proxy.port <= 0 || proxy.port > 65535) {
    SKY_LOG(error) << "XMPP: ignoring a web proxy with port " << proxy.port;
    settings.proxy = ProxyKind::kNone;
    return;
  }
  settings.proxy_host = proxy.host;
  settings.proxy_port = static_cast<std::uint16_t>(proxy.port);
  settings.use_proxy_auth = proxy.need_auth;
  if (proxy.need_auth) {
    settings.proxy_user = proxy.user;
    settings.proxy_password = proxy.password;
  }
}

TaskPump::TaskPump(Delegate* delegate, boost::asio::io_context& io, const TalkOptions& options)
    : m_delegate(delegate), m_io(io), m_options(options) {}

TaskPump::~TaskPump() {
  m_delegate = nullptr;
  m_login.reset();
}

// Any previous sign-in is logged out first. The server, time-outs and CA file always come from the
// options, overriding the caller's values, and the proxy is looked up again on each login.
void TaskPump::DoLogin(XmppClientSettings settings) {
  DoDisconnect();
  OnDumpLog("Login to google talk service...");
  settings.server_host = m_options.server_host;
  settings.server_port = m_options.server_port;
  settings.auth_namespace = m_options.auth_namespace;
  settings.ca_file = m_options.ca_file;
  settings.connect_timeout_ms = m_options.connect_timeout_ms;
  settings.login_timeout_ms = m_options.login_timeout_ms;
  RefreshProxySettings(settings);
  m_login = std::make_unique<Login>(static_cast<Login::Delegate*>(this));
  m_login->DoLogin(m_io, settings);
}

void TaskPump::RefreshProxySettings(XmppClientSettings& settings) {
  WebProxy proxy;
  bool found = false;
  // A lookup that throws counts as no proxy instead of failing the login.
  if (m_options.web_proxy) {
    try {
      found = m_options.web_proxy(proxy);
    } catch (const std::exception& e) {
      SKY_LOG(error) << "XMPP: web proxy lookup failed: " << e.what();
      found = false;
    }
  }
  ApplyWebProxy(found, proxy, settings);
}

void TaskPump::DoDisconnect() {
  if (!m_login) return;
  // m_login is emptied before DoLogout, so a call back into DoDisconnect during it returns at
  // once. The Login object is destroyed when this function returns.
  std::unique_ptr<Login> login = std::move(m_login);
  m_client.reset();
  login->DoLogout();
}

void TaskPump::Abandon() {
  m_client.reset();
  m_login.reset();
}

XmppClient* TaskPump::client() const {
  auto c = m_client.lock();
  // Returns null once the client is gone or no longer open, so each Do method below then does
  // nothing.
  return c && c->GetState() == XmppClient::STATE_OPEN ? c.get() : nullptr;
}

void TaskPump::DoListenForUpdates() {
  if (XmppClient* c = client()) c->AddTask(std::make_unique<ListenTask>(c, static_cast<ListenTask::Delegate*>(this)));
}

void TaskPump::DoSubscribeForUpdates(const std::vector<Subscription>& subscriptions) {
  XmppClient* c = client();
  if (!c) return;
  // Pairs are recorded before any answer and never removed, so IsSubscribed accepts them whether
  // or not the server confirms.
  for (const Subscription& s : subscriptions) {
    bool known = std::any_of(m_subscriptions.begin(), m_subscriptions.end(), [&](const Subscription& k) {
      return k.channel == s.channel && k.from == s.from;
    });
    if (!known) m_subscriptions.push_back(s);
  }
  c->AddTask(std::make_unique<SubscribeTask>(c, subscriptions, static_cast<SubscribeTask::Delegate*>(this), m_options.subscribe_timeout_ms));
}

void TaskPump::DoSendNotification(const Notification& notification) {
  XmppClient* c = client();
  if (!c) return;
  c->AddTask(std::make_unique<SendUpdateTask>(c, notification, static_cast<SendUpdateTask::Delegate*>(this)));
  // Outgoing is reported as soon as the task is queued, not when the message is sent.
  if (m_delegate) m_delegate->OnOutgoingNotification();
}

void TaskPump::DoPing() {
  if (XmppClient* c = client()) c->AddTask(std::make_unique<PingTask>(c));
}

void TaskPump::OnConnect(std::weak_ptr<XmppClient> client) {
  m_client = client;
  if (m_delegate) m_delegate->OnConnectionStateChange(true);
}

void TaskPump::OnGotResponse() {
  if (m_delegate) m_delegate->OnGotResponse();
}

void TaskPump::OnInvalidToken() {
  if (m_delegate) m_delegate->OnInvalidToken();
}

void TaskPump::OnNetworkConnectError() {
  if (m_delegate) m_delegate->OnNetwrokConnectError();
}

void TaskPump::OnDisconnect() {
  if (m_delegate) m_delegate->OnConnectionStateChange(false);
}

void TaskPump::OnDumpLog(const std::string& text) {
  if (m_delegate) m_delegate->OnDumpLog(text);
}

void TaskPump::OnNotificationReceived(const Notification& notification) {
  if (m_delegate) m_delegate->OnIncomingNotification(notification);
}

bool TaskPump::IsSubscribed(const std::string& from, const std::string& channel) const {
  return std::any_of(m_subscriptions.begin(), m_subscriptions.end(), [&](const Subscription& s) {
    // The channel must match exactly, while the sender is compared ignoring case.
    return s.channel == channel && base::StringUtility::EqualIgnoreCase(s.from, from);
  });
}

void TaskPump::OnSubscribed() {
  if (m_delegate) m_delegate->OnSubscriptionStateChange(true);
}

void TaskPump::OnSubscriptionError() {
  if (m_delegate) m_delegate->OnSubscriptionStateChange(false);
}

}  // namespace talk_service
