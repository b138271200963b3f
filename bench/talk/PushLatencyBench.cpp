// Push-to-delegate latency of the push client on loopback, median and 99th percentile over 1,000
// pushes, against a floor: the same stanza over TLS read by a minimal OpenSSL + expat reader on one
// thread. Two senders:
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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <expat.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "TalkTestSetup.h"
#include "FakeXmppServer.h"
#include "TestCerts.h"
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

// The floor to compare with: the same stanza over TLS on loopback, read by a minimal reader on one
// thread (OpenSSL and expat, nothing else), timed from handing the stanza to the sending thread until
// the reader has parsed its closing tag and told the waiting thread, as the push client's delegate does.
class TlsExpatReader {
 public:
  explicit TlsExpatReader(const std::string& stanza) : m_stanza(stanza) {}

  bool Measure(Figures& out) {
    const TestCerts certs = TestCerts::Make("xmpp.test");
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    bool ok = server_ctx && client_ctx && UseCertificate(server_ctx, certs) && TrustCa(client_ctx, certs.ca_pem);
    int listener = ok ? Listen() : -1;
    int client_fd = listener >= 0 ? Connect(listener) : -1;
    int server_fd = client_fd >= 0 ? ::accept(listener, nullptr, nullptr) : -1;
    if (listener >= 0) ::close(listener);
    SSL* server = nullptr;
    SSL* client = nullptr;
    if (server_fd >= 0) {
      const int one = 1;
      ::setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      server = SSL_new(server_ctx);
      client = SSL_new(client_ctx);
      SSL_set_fd(server, server_fd);
      SSL_set_fd(client, client_fd);
      SSL_set_tlsext_host_name(client, "xmpp.test");
      SSL_set1_host(client, "xmpp.test");
      std::thread reader([&] { Read(client); });
      ok = SSL_accept(server) == 1;
      // The sender writes on a thread of its own, handed each push as the scripted server is.
      TestIoThread sender;
      std::vector<double> us;
      for (int i = 0; ok && i < kWarmup + kPushes; ++i) {
        Clock::time_point t0 = Clock::now(), t1;
        sender.Call([&] { ok = SSL_write(server, m_stanza.data(), static_cast<int>(m_stanza.size())) > 0; });
        ok = ok && WaitStanza(static_cast<std::size_t>(i) + 1, t1);
        if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      SSL_shutdown(server);
      ::shutdown(server_fd, SHUT_RDWR);
      reader.join();
      if (ok) out = Summarise(us);
    }
    if (server) SSL_free(server);
    if (client) SSL_free(client);
    if (server_fd >= 0) ::close(server_fd);
    if (client_fd >= 0) ::close(client_fd);
    SSL_CTX_free(server_ctx);
    SSL_CTX_free(client_ctx);
    return ok;
  }

 private:
  static bool UseCertificate(SSL_CTX* ctx, const TestCerts& certs) {
    BIO* cert_bio = BIO_new_mem_buf(certs.server_cert_pem.data(), static_cast<int>(certs.server_cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(certs.server_key_pem.data(), static_cast<int>(certs.server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return ok;
  }
  static bool TrustCa(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    const bool ok = ca && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) == 1;
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ok;
  }
  static int Listen() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int Connect(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The reader thread: TLS handshake, then records and XML until the connection ends.
  void Read(SSL* ssl) {
    if (SSL_connect(ssl) != 1) return;
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    XML_SetUserData(parser, this);
    XML_SetElementHandler(
        parser, [](void* self, const XML_Char*, const XML_Char**) { ++static_cast<TlsExpatReader*>(self)->m_depth; },
        [](void* self, const XML_Char*) {
          auto* reader = static_cast<TlsExpatReader*>(self);
          if (--reader->m_depth == 1) reader->Stamp();
        });
    const std::string header =
        "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client'>";
    XML_Parse(parser, header.data(), static_cast<int>(header.size()), 0);
    char buffer[16384];
    for (int n; (n = SSL_read(ssl, buffer, sizeof(buffer))) > 0;) {
      if (XML_Parse(parser, buffer, n, 0) == XML_STATUS_ERROR) break;
    }
    XML_ParserFree(parser);
  }
  void Stamp() {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stamps.push_back(now);
    m_cv.notify_all();
  }
  bool WaitStanza(std::size_t n, Clock::time_point& at) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_stamps.size() >= n; })) return false;
    at = m_stamps[n - 1];
    return true;
  }

  const std::string m_stanza;
  int m_depth = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Clock::time_point> m_stamps;
};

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
  std::printf("RATIO push_to_delegate_%s_median %.3f ours_us=%.1f tls_expat_floor_us=%.1f pushes=%d\n", sender,
              reference.median_us / ours.median_us, ours.median_us, reference.median_us, kPushes);
  std::printf("RATIO push_to_delegate_%s_p99 %.3f ours_us=%.1f tls_expat_floor_us=%.1f pushes=%d\n", sender,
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
  Figures reference;
  if (!TlsExpatReader(stanza).Measure(reference)) {
    std::printf("the TLS and expat reference failed\n");
    return 1;
  }
  std::printf("reference: %zu bytes over TLS read by OpenSSL + expat on one thread: median_us=%.1f p99_us=%.1f\n",
              stanza.size(), reference.median_us, reference.p99_us);

  Figures direct, devcloud;
  bool direct_ok = MeasureDirect(direct);
  bool devcloud_ok = MeasureDevCloud(devcloud);
  bool reported_direct = Report("direct", direct_ok, direct, reference);
  bool reported_devcloud = Report("devcloud", devcloud_ok, devcloud, reference);
  return reported_direct && reported_devcloud ? 0 : 1;
}
