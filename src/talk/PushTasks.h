#ifndef SKYRELAY_TALK_PUSHTASKS_H
#define SKYRELAY_TALK_PUSHTASKS_H

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "talk/Notification.h"
#include "talk/xmpp/XmppClient.h"

namespace talk_service {

// Receives every push message on the signed-in client. A push is handed on only when its sender
// and channel match a subscription and its data is valid Base64; anything else is dropped with a
// diagnostic text.
class ListenTask : public XmppTask {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnNotificationReceived(const Notification& notification) = 0;
    virtual void OnDumpLog(const std::string& text) = 0;
    // True when pushes on the channel from this sender (a bare jabber id) are wanted.
    virtual bool IsSubscribed(const std::string& from, const std::string& channel) const = 0;
  };

  ListenTask(XmppClient* client, Delegate* delegate);
  void ProcessStart() override {}
  bool HandleStanza(const XmlElement& stanza) override;

 private:
  Delegate* m_delegate;
};

// Sends one subscription request holding every subscription and reports its answer. An answer that
// does not come within the time-out counts as a refusal.
class SubscribeTask : public XmppTask {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnSubscribed() = 0;
    virtual void OnSubscriptionError() = 0;
    virtual void OnDumpLog(const std::string& text) = 0;
  };

  SubscribeTask(XmppClient* client, const std::vector<Subscription>& subscriptions, Delegate* delegate,
                int timeout_ms);
  void ProcessStart() override;
  bool HandleStanza(const XmlElement& stanza) override;

 private:
  void Finish(bool subscribed);

  std::vector<Subscription> m_subscriptions;
  Delegate* m_delegate;
  int m_timeout_ms;
  std::string m_to;
  boost::asio::steady_timer m_timer;
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// Sends one push message to the client's own account.
class SendUpdateTask : public XmppTask {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnDumpLog(const std::string& text) = 0;
  };

  SendUpdateTask(XmppClient* client, const Notification& notification, Delegate* delegate);
  void ProcessStart() override;

 private:
  Notification m_notification;
  Delegate* m_delegate;
};

// Asks the server whether the connection is alive (urn:xmpp:ping) and takes its answer. Any text
// read, this answer included, restarts the silence watchdog; an answer that never comes leaves the
// watchdog to declare the connection dead.
class PingTask : public XmppTask {
 public:
  explicit PingTask(XmppClient* client);
  void ProcessStart() override;
  bool HandleStanza(const XmlElement& stanza) override;

 private:
  std::string m_to;
};

// The element printed as XML text (for diagnostic texts).
std::string XmlElementToString(const XmlElement& element);
// An element in no namespace with the attribute data, int or bool holding the value.
std::unique_ptr<XmlElement> MakeStringXmlElement(const char* name, const char* value);
std::unique_ptr<XmlElement> MakeIntXmlElement(const char* name, int value);
std::unique_ptr<XmlElement> MakeBoolXmlElement(const char* name, bool value);

// True when the text is Base64 of the standard alphabet, padded, with nothing else in it.
bool IsStrictBase64(const std::string& text);

}  // namespace talk_service

#endif  // SKYRELAY_TALK_PUSHTASKS_H
