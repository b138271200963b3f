// Push-to-delegate latency of the push client on loopback, median and 99th percentile over 1,000
// pushes, against a plain TCP echo of the same bytes as the reference. Two senders:
//  - devcloud: a queued job makes devcloud push the printer id (the time includes devcloud's admin
//    request, which the reference does not pay);
//  - direct: a small in-process XMPP server sends the same push stanza over TLS, so the figure is the
//    client's own cost (read, TLS, XML, dispatch to the talk thread's delegate).
// Ends with RATIO lines: reference cost / our cost.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "TalkTestSetup.h"
#include "FakeXmppServer.h"
#include "support/DevCloud.h"
#include "talk/TalkManager.h"

using Clock = std::chrono::steady_clock;
using namespace talk_service;

namespace {

const int kPushes = 1000;
const int kWarmup = 50;

class Stamper : public TalkManager::Delegate {
 public:
  void OnNotificationStateChange(bool on) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscribed = on;
    m_cv.notify_all();
  }
  void OnIncomingNotification(const Notification&) override {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stamps.push_back(now);
    m_cv.notify_all();
  }
  void OnOutgoingNotification() override {}
  void OnDumpLog(const std::string&) override {}
  void OnInvalidToken() override {}
  void OnNetwrokConnectError() override {}

  bool WaitSubscribed() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_subscribed; });
  }
  // Waits for push number n (1-based) and answers when it arrived.
  bool WaitPush(std::size_t n, Clock::time_point& at) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_stamps.size() >= n; })) return false;
    at = m_stamps[n - 1];
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_subscribed = false;
  std::vector<Clock::time_point> m_stamps;
};

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Figures f;
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

// One loopback TCP echo round trip of the bytes, per push.
Figures EchoReference(const std::string& bytes) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread echo([&] {
    tcp::socket peer(io);
    acceptor.accept(peer);
    peer.set_option(tcp::no_delay(true));
    std::vector<char> buf(bytes.size());
    boost::system::error_code ec;
    while (asio::read(peer, asio::buffer(buf), ec), !ec) asio::write(peer, asio::buffer(buf), ec);
  });
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  std::vector<char> back(bytes.size());
  std::vector<double> us;
  for (int i = 0; i < kWarmup + kPushes; ++i) {
    Clock::time_point t0 = Clock::now();
    asio::write(client, asio::buffer(bytes));
    asio::read(client, asio::buffer(back));
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  client.close();
  echo.join();
  return Summarise(us);
}

std::unique_ptr<TalkManager> Start(const TalkOptions& options, Stamper& stamper, const std::string& user,
                                   const std::string& token, const Subscription& subscription) {
  auto manager = std::make_unique<TalkManager>(new TalkMediatorThread(options), false, false);
  manager->SetDelegate(&stamper);
  manager->SetAuthToken(user, token);
  manager->AddSubscription(subscription);
  manager->Login();
  return manager;
}

// Times the pushes that send() causes, each until the delegate has it; the warm-up ones are not counted.
bool TimePushes(Stamper& stamper, const std::function<void()>& send, Figures& out) {
  std::vector<double> us;
  for (int i = 0; i < kWarmup + kPushes; ++i) {
    Clock::time_point t0 = Clock::now(), t1;
    send();
    if (!stamper.WaitPush(static_cast<std::size_t>(i) + 1, t1)) return false;
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  out = Summarise(us);
  return true;
}

// Prints a sender's two RATIO lines, or its failure; false when it failed.
bool Report(const char* sender, bool ok, const Figures& ours, const Figures& reference) {
  if (!ok) {
    std::printf("push_to_delegate_%s: failed\n", sender);
    return false;
  }
  std::printf("RATIO push_to_delegate_%s_median %.3f ours_us=%.1f echo_us=%.1f pushes=%d\n", sender,
              reference.median_us / ours.median_us, ours.median_us, reference.median_us, kPushes);
  std::printf("RATIO push_to_delegate_%s_p99 %.3f ours_us=%.1f echo_us=%.1f pushes=%d\n", sender,
              reference.p99_us / ours.p99_us, ours.p99_us, reference.p99_us, kPushes);
  return true;
}

bool MeasureDevCloud(Figures& out) {
  testsupport::DevCloud cloud;
  Json::Value tokens = cloud.IssueTokens();
  std::string printer = AddProxyPrinter(cloud, "bench-proxy");
  if (printer.empty()) return false;
  Stamper stamper;
  Subscription subscription{cloud.push_channel() + "/proxy/bench-proxy", cloud.push_channel()};
  auto manager =
      Start(DevCloudOptions(cloud), stamper, tokens["user"].asString(), tokens["xmpp_token"].asString(), subscription);
  if (!stamper.WaitSubscribed() || !cloud.WaitForXmppSubscription("bench-proxy", std::chrono::seconds(10))) {
    return false;
  }
  return TimePushes(stamper, [&] { cloud.QueueJob(printer, "%PDF-1.4"); }, out);
}

bool MeasureDirect(Figures& out) {
  TestIoThread io;
  FakeXmppServer server(io);
  Stamper stamper;
  Subscription subscription{"cloudprint.google.com/proxy/bench-proxy", "cloudprint.google.com"};
  auto manager = Start(FakeServerOptions(server), stamper, "user@xmpp.test", server.options().token, subscription);
  if (!stamper.WaitSubscribed()) return false;
  return TimePushes(
      stamper, [&] { server.Push("cloudprint.google.com", subscription.channel, "cHJpbnRlci0xMjM0NTY3OA=="); },
      out);
}

}  // namespace

int main() {
  // The bytes of one push as devcloud sends it.
  const std::string stanza =
      "<message from=\"cloudprint.google.com\" to=\"tester@devcloud.test/chrome-sync1A2B3C4D\" "
      "id=\"0123456789ab\"><push xmlns=\"google:push\" channel=\"cloudprint.google.com/proxy/bench-proxy\">"
      "<data>cHJpbnRlci0xMjM0NTY3OA==</data></push></message>";
  Figures reference = EchoReference(stanza);
  std::printf("reference plain TCP echo of %zu bytes: median_us=%.1f p99_us=%.1f\n", stanza.size(),
              reference.median_us, reference.p99_us);

  Figures direct, devcloud;
  bool direct_ok = MeasureDirect(direct);
  bool devcloud_ok = MeasureDevCloud(devcloud);
  bool reported_direct = Report("direct", direct_ok, direct, reference);
  bool reported_devcloud = Report("devcloud", devcloud_ok, devcloud, reference);
  return reported_direct && reported_devcloud ? 0 : 1;
}
