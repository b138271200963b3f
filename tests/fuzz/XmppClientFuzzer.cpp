// Bytes from the XMPP server into the push client: the stream parser, the sign-in negotiation (SASL
// with the token, resource binding, the session) and, once open, the push tasks' stanza handling.
// The socket's signals are raised by hand, so nothing is sent or received; the input is cut into
// up to three reads at points its first two bytes choose.

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz/FuzzSupport.h"
#include "talk/PushTasks.h"
#include "talk/xmpp/GaiaTokenPreXmppAuth.h"
#include "talk/xmpp/XmppClient.h"
#include "talk/xmpp/XmppSocket.h"

using namespace talk_service;

namespace {

const char kAuthNamespace[] = "http://www.google.com/talk/protocol/auth";

class Receiver : public ListenTask::Delegate, public SubscribeTask::Delegate {
 public:
  void OnNotificationReceived(const Notification& notification) override { m_bytes += notification.data.size(); }
  void OnDumpLog(const std::string& text) override { m_bytes += text.size(); }
  bool IsSubscribed(const std::string& from, const std::string& channel) const override {
    return from == "u@devcloud.test" && channel == "cloudprint.google.com";
  }
  void OnSubscribed() override {}
  void OnSubscriptionError() override {}

 private:
  size_t m_bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  // One io_context for every input: its resolver thread is made once; what an input leaves queued
  // (the cancelled connect) is drained after it.
  static boost::asio::io_context io;
  if (size < 2) return 0;
  XmppClientSettings settings;
  settings.user = "u";
  settings.host = "devcloud.test";
  settings.resource = "skyrelay";
  settings.use_tls = false;
  settings.auth_cookie = "token";
  settings.token_service = "chromiumsync";
  settings.server_host = "127.0.0.1";
  settings.server_port = 9;
  settings.auth_namespace = kAuthNamespace;
  Receiver receiver;
  {
    auto client = std::make_shared<XmppClient>(io, settings);
    XmppClient* raw = client.get();
    client->SignalStateChange = [raw, &receiver](XmppClient::State state) {
      if (state != XmppClient::STATE_OPEN) return;
      raw->AddTask(std::make_unique<ListenTask>(raw, &receiver));
      raw->AddTask(std::make_unique<SubscribeTask>(
          raw, std::vector<Subscription>{{"cloudprint.google.com", "u@devcloud.test"}}, &receiver, 60000));
    };
    auto socket = std::make_shared<XmppSocket>(io, false, settings);
    client->Connect(socket, std::make_unique<GaiaTokenPreXmppAuth>("u@devcloud.test", "token", "chromiumsync",
                                                                   kAuthNamespace),
                    "en");
    if (socket->SignalConnected) socket->SignalConnected();

    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    size_t first = length == 0 ? 0 : data[0] % (length + 1);
    size_t second = first + (length - first == 0 ? 0 : data[1] % (length - first + 1));
    const size_t cuts[] = {0, first, second, length};
    for (int i = 0; i < 3; ++i) {
      if (cuts[i + 1] > cuts[i] && socket->SignalRead) socket->SignalRead(text + cuts[i], cuts[i + 1] - cuts[i]);
    }
    client->Disconnect();
  }
  io.restart();
  io.poll();
  return 0;
}
