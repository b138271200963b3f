/*
 * Builds and handles the push service's XMPP stanzas as tasks run by an XmppClient. ListenTask
 * passes an incoming push on only after checking it against the delegate's subscriptions and the
 * Base64 test. SubscribeTask sends one subscribe iq and then finishes through Finish, on the
 * matching answer or on its timer, whichever comes first. SendUpdateTask and PingTask each send
 * one stanza. Every task reports through a delegate held as a plain pointer.
 */
#include "talk/PushTasks.h"

#include <iostream>

#include "base/Base64.h"

namespace talk_service {

const char kPushNotificationsNamespace[] = "google:push";
const char kCloudPrintChannelNamespace[] = "cloudprint.google.com";
const char kPingNamespace[] = "urn:xmpp:ping";

namespace {
const QName kQnMessage(kNsClient, "message");
const QName kQnPush(kPushNotificationsNamespace, "push");
const QName kQnData(kPushNotificationsNamespace, "data");
const QName kQnChannel("", "channel");
}  // namespace

// The length must be a multiple of four, characters from base::base64_chars may appear only before
// the first '=', and at most two '=' may end the text. For example "QUJD" and "QQ==" pass, "QQ=A"
// fails because a letter follows padding, "Q===" fails with three pads, and "QUJ" fails on length.
bool IsStrictBase64(const std::string& text) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      ++pad;
    } else if (pad > 0 || base::base64_chars.find(c) == std::string::npos) {
      return false;
    }
  }
  return pad <= 2;
}

// ---- ListenTask ----

ListenTask::ListenTask(XmppClient* client, Delegate* delegate)
    : XmppTask(client, HL_TYPE), m_delegate(delegate) {}

// Any stanza that is not a message returns false. Every message returns true, whether it is passed
// on or dropped.
bool ListenTask::HandleStanza(const XmlElement& stanza) {
  if (stanza.Name() != kQnMessage) return false;
  const XmlElement* push = stanza.FirstNamed(kQnPush);
  if (!push) {
    m_delegate->OnDumpLog("Push notifications: No push element found in response stanza");
    return true;
  }
  Notification notification;
  notification.channel = push->AttrOr(kQnChannel);
  // The sender is checked by its bare id, so pushes from any resource of a subscribed sender pass.
  Jid sender(stanza.AttrOr(kQnFrom));
  if (!sender.IsValid() || !m_delegate->IsSubscribed(sender.BareStr(), notification.channel)) {
    m_delegate->OnDumpLog("Push notifications: Dropped a push from a sender or on a channel not subscribed");
    return true;
  }
  // A push with no data element is still delivered, with empty data.
  if (const XmlElement* data = push->FirstNamed(kQnData)) {
    std::string text = data->BodyText();
    if (!IsStrictBase64(text)) {
      m_delegate->OnDumpLog("Push notifications: Dropped a push whose data is not valid Base64");
      return true;
    }
    notification.data = base::Base64::base64_decode(text);
  }
  m_delegate->OnNotificationReceived(notification);
  return true;
}

// ---- SubscribeTask ----

SubscribeTask::SubscribeTask(XmppClient* client, const std::vector<Subscription>& subscriptions,
                             Delegate* delegate, int timeout_ms)
    : XmppTask(client, HL_SINGLE),
      m_subscriptions(subscriptions),
      m_delegate(delegate),
      m_timeout_ms(timeout_ms),
      m_timer(client->io()) {}

void SubscribeTask::ProcessStart() {
  // The iq goes to the client's own bare id, and m_to keeps it so that HandleStanza can match the
  // answer.
  m_to = client()->jid().BareStr();
  XmlElement iq(kQnIq);
  iq.SetAttr(kQnType, "set");
  iq.SetAttr(kQnTo, m_to);
  iq.SetAttr(kQnId, task_id());
  XmlElement* subscribe = iq.AddElement(QName(kPushNotificationsNamespace, "subscribe"));
  for (const Subscription& s : m_subscriptions) {
    XmlElement* item = subscribe->AddElement(QName(kPushNotificationsNamespace, "item"));
    item->SetAttr(kQnChannel, s.channel);
    item->SetAttr(kQnFrom, s.from);
  }
  m_delegate->OnDumpLog("Push notifications: Subscription stanza: " + XmlElementToString(iq));
  // A failed send finishes the task at once as a refusal, so the delegate hears
  // OnSubscriptionError and no timer is started.
  if (client()->SendStanza(iq) != XmppClient::XMPP_RETURN_OK) {
    Finish(false);
    return;
  }
  // The timer callback may run after the task is gone. It holds only a weak reference to m_alive,
  // which dies with the task, and checks it before touching this. The cancel in Finish reaches the
  // callback as an error code.
  std::weak_ptr<int> alive = m_alive;
  m_timer.expires_after(std::chrono::milliseconds(m_timeout_ms));
  m_timer.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired() || done()) return;
    m_delegate->OnDumpLog("Push notifications: No answer to the subscription");
    Finish(false);
  });
}

bool SubscribeTask::HandleStanza(const XmlElement& stanza) {
  // A type of result counts as subscribed, and any other type counts as refused.
  if (done() || !MatchResponseIq(stanza, m_to)) return false;
  Finish(stanza.AttrOr(kQnType) == "result");
  return true;
}

void SubscribeTask::Finish(bool subscribed) {
  // Whichever of the answer and the timer comes second does nothing here, so the delegate hears
  // exactly one outcome.
  if (done()) return;
  Done();
  m_timer.cancel();
  if (subscribed) m_delegate->OnSubscribed();
  else m_delegate->OnSubscriptionError();
}

// ---- SendUpdateTask ----

SendUpdateTask::SendUpdateTask(XmppClient* client, const Notification& notification, Delegate* delegate)
    : XmppTask(client, HL_NONE), m_notification(notification), m_delegate(delegate) {}

// The message goes to the client's own bare id and the task ends at once, with no answer awaited.
// A send failure only produces a diagnostic text.
void SendUpdateTask::ProcessStart() {
  XmlElement message(kQnMessage);
  message.SetAttr(kQnTo, client()->jid().BareStr());
  message.SetAttr(kQnType, "headline");
  XmlElement* push = message.AddElement(kQnPush);
  push->SetAttr(kQnChannel, m_notification.channel);
  XmlElement* data = push->AddElement(QName("", "data"));
  std::string encoded = base::Base64::base64_encode(m_notification.data.data(),
                                                    static_cast<unsigned int>(m_notification.data.size()));
  if (encoded.empty()) std::cout << "Could not encode data: " << m_notification.data << std::endl;
  data->AddText(encoded);
  m_delegate->OnDumpLog("P2P: Sending notification: " + XmlElementToString(message));
  if (client()->SendStanza(message) != XmppClient::XMPP_RETURN_OK) {
    m_delegate->OnDumpLog("Could not send: " + XmlElementToString(message));
  }
  Done();
}

// ---- PingTask ----

PingTask::PingTask(XmppClient* client) : XmppTask(client, HL_SINGLE) {}

void PingTask::ProcessStart() {
  // The ping goes to the server's domain rather than to an account. If it cannot be sent, the task
  // ends without waiting.
  m_to = client()->jid().domain();
  XmlElement iq(kQnIq);
  iq.SetAttr(kQnType, "get");
  iq.SetAttr(kQnTo, m_to);
  iq.SetAttr(kQnId, task_id());
  iq.AddElement(QName(kPingNamespace, "ping"));
  if (client()->SendStanza(iq) != XmppClient::XMPP_RETURN_OK) Done();
}

bool PingTask::HandleStanza(const XmlElement& stanza) {
  // An error answer (a server without ping) shows the connection alive just as well.
  if (done() || !MatchResponseIq(stanza, m_to)) return false;
  Done();
  return true;
}

// ---- element helpers ----

std::string XmlElementToString(const XmlElement& element) { return element.Str(); }

namespace {
std::unique_ptr<XmlElement> MakeAttrElement(const char* name, const char* attr, const std::string& value) {
  auto element = std::make_unique<XmlElement>(QName("", name));
  element->SetAttr(QName("", attr), value);
  return element;
}
}  // namespace

std::unique_ptr<XmlElement> MakeStringXmlElement(const char* name, const char* value) {
  return MakeAttrElement(name, "data", value);
}

// For example, ("port", 5) gives an element named port with int="5". The other two forms use the
// attribute data, or bool with "true" or "false".
std::unique_ptr<XmlElement> MakeIntXmlElement(const char* name, int value) {
  return MakeAttrElement(name, "int", std::to_string(value));
}

std::unique_ptr<XmlElement> MakeBoolXmlElement(const char* name, bool value) {
  return MakeAttrElement(name, "bool", value ? "true" : "false");
}

}  // namespace talk_service
