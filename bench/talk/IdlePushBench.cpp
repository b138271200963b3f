// An idle connector on push, with its push client's times scaled down 200 times (silence watchdog
// 360 s -> 1.8 s, ping after 300 s -> 1.5 s), so that 18 s stand for one hour. Counted at devcloud
// over that hour: new push connections, job fetches, pings and the bytes the client sent (the XML
// text; each ping adds one TLS record, about 22 bytes more). Goal: one connection, no fetch, under
// 100 bytes a minute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "proxy/ProxyTestSupport.h"

namespace {

using namespace proxytest;

const int kScale = 200;
const int kTlsRecordOverhead = 22;  // TLS 1.3 with AES-GCM: header 5, content type 1, tag 16

long Received(const testsupport::DevCloud& cloud) {
  long bytes = 0;
  const Json::Value answer = cloud.Admin("GET", "/xmpp/sessions");
  for (const Json::Value& session : answer["sessions"]) {
    bytes += session["received"].asInt64();
  }
  return bytes;
}

}  // namespace

int main() {
  TestBed bed;
  testsupport::DevCloud& cloud = bed.cloud;
  aio::ProxyOptions options = FastOptions(cloud);
  options.talk.response_timeout_ms = 360000 / kScale;
  options.talk.ping_interval_ms = 300000 / kScale;
  TestProxy proxy(options);
  proxy.RunloopWithinThread();
  if (!proxy.WaitFor([&] { return proxy.loops_made == 1; })) return 1;
  const Json::Value tokens = cloud.IssueTokens();
  const std::string proxy_id = "idle-proxy";
  if (!proxy.EnableProxyService(cloud.cloudprint_url(), tokens["user"].asString(), tokens["print_token"].asString(),
                                tokens["xmpp_token"].asString(), proxy_id) ||
      !proxy.WaitFor([&] { return proxy.registration_status >= 0; }) ||
      !cloud.WaitForXmppSubscription(proxy_id, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the connector did not register and subscribe\n");
    return 1;
  }
  // The start-up's own requests (each printer's first job check, the e-mail print registrations, the
  // checks the subscription asked for) end before the hour begins: it starts after a quiet second.
  for (int tries = 0;; ++tries) {
    proxy.RunOnWorker([] {});
    cloud.ClearRequests();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (cloud.Requests().empty()) break;
    if (tries == 30) {
      std::fprintf(stderr, "the connector did not fall quiet after its start\n");
      return 1;
    }
  }
  const int connections = cloud.Admin("GET", "/connections")["connections"]["xmpp"].asInt();
  const int pings = cloud.Admin("GET", "/xmpp/ping")["pings"].asInt();
  const long received = Received(cloud);

  std::this_thread::sleep_for(std::chrono::seconds(3600 / kScale));  // the scaled hour

  const int new_connections = cloud.Admin("GET", "/connections")["connections"]["xmpp"].asInt() - connections;
  const int pinged = cloud.Admin("GET", "/xmpp/ping")["pings"].asInt() - pings;
  const long sent = Received(cloud) - received;
  int fetches = 0;
  for (const Json::Value& request : cloud.Requests()) fetches += request["path"].asString() == "/cloudprint/fetch";
  const double per_minute = static_cast<double>(sent + kTlsRecordOverhead * pinged) / 60.0;
  std::printf("idle hour on push (times scaled 1/%d): %d new push connections, %d fetches, %d pings, %ld bytes "
              "of XML sent (%.1f bytes a minute with TLS records)\n",
              kScale, new_connections, fetches, pinged, sent, per_minute);
  std::printf("RATIO idle_push_bytes_per_minute_vs_goal %.3f goal_bytes=100 ours_bytes=%.1f new_connections=%d "
              "fetches=%d\n",
              100.0 / std::max(per_minute, 0.1), per_minute, new_connections, fetches);
  return new_connections == 0 && fetches == 0 ? 0 : 1;
}
