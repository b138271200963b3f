/*
 * Drives one XMPP sign-in at a time through an XmppClient whose state callback reports to the
 * delegate. DoLogin tears down any earlier client, then wires its signals to this object and
 * starts the connection with a token authenticator. OnStateChange turns the first open state into
 * OnConnect and a closed state into one error report after dropping the client. m_delegate is
 * rechecked after each delegate call, since the call may log out and clear it.
 */
#include "talk/Login.h"

#include "talk/xmpp/GaiaTokenPreXmppAuth.h"
#include "talk/xmpp/Jid.h"
#include "talk/xmpp/XmppSocket.h"

namespace talk_service {

const char kStreamLanguage[] = "en";

Login::Login(Delegate* delegate) : m_delegate(delegate) {}

Login::~Login() {
  m_delegate = nullptr;
  ClearClient();
}

void Login::DoLogin(boost::asio::io_context& io, const XmppClientSettings& settings) {
  ClearClient();
  m_opened = false;
  m_client = std::make_shared<XmppClient>(io, settings);
  m_client->SignalStateChange = [this](XmppClient::State state) { OnStateChange(state); };
  m_client->SignalLogInput = [this](const std::string& text) {
    if (!m_delegate) return;
    m_delegate->OnGotResponse();
    if (m_delegate) m_delegate->OnDumpLog("Incoming: " + text);
  };
  m_client->SignalLogOutput = [this](const std::string& text) {
    if (m_delegate) m_delegate->OnDumpLog("Outgoing: " + text);
  };
  auto socket = std::make_shared<XmppSocket>(io, true, settings);
  Jid bare(settings.user, settings.host, "");
  auto auth = std::make_unique<GaiaTokenPreXmppAuth>(bare.BareStr(), settings.auth_cookie, settings.token_service,
                                                     settings.auth_namespace);
  std::shared_ptr<XmppClient> client = m_client;  // the state callback may clear m_client
  client->Connect(std::move(socket), std::move(auth), kStreamLanguage);
}

void Login::DoLogout() {
  m_opened = false;
  ClearClient();
  // Cleared before OnDisconnect runs, so no later callback reaches the delegate.
  Delegate* delegate = m_delegate;
  m_delegate = nullptr;
  if (delegate) delegate->OnDisconnect();
}

void Login::ClearClient() {
  if (!m_client) return;
  std::shared_ptr<XmppClient> client;
  // Swapped out before Disconnect, so a state change raised during Disconnect finds m_client null
  // and is not reported as an error.
  client.swap(m_client);
  client->Disconnect();
}

void Login::OnStateChange(XmppClient::State state) {
  if (!m_client) {
    if (m_delegate) m_delegate->OnDumpLog("Weak Xmpp client, unexpected NULL.");
    return;
  }
  if (state == XmppClient::STATE_OPEN) {
    // m_opened limits OnConnect to once per DoLogin.
    if (m_opened) {
      if (m_delegate) m_delegate->OnDumpLog("State changed to open more than once.");
      return;
    }
    m_opened = true;
    if (m_delegate) m_delegate->OnConnect(m_client);
    return;
  }
  if (state != XmppClient::STATE_CLOSED) return;
  int subcode = 0;
  // Read before ClearClient drops the client.
  XmppClient::Error error = m_client->GetError(&subcode);
  std::string text = "state is closed. error=" + std::to_string(error) + " subcode=" + std::to_string(subcode);
  if (const XmlElement* stream_error = m_client->GetStreamError()) {
    text += " stream_error: " + stream_error->Str();
  }
  ClearClient();
  if (!m_delegate) return;
  m_delegate->OnDumpLog(text);
  if (!m_delegate) return;
  if (error == XmppClient::ERROR_UNAUTHORIZED) m_delegate->OnInvalidToken();
  else m_delegate->OnNetworkConnectError();
}

}  // namespace talk_service
