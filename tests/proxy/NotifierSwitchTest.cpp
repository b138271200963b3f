// The backend's switching between push and polling, in a process of its own: the first push network
// error of the process is the one whose switch is delayed, and this test must see it.
#include <gtest/gtest.h>

#include "proxy/ProxyTestSupport.h"

using namespace proxytest;

TEST(NotifierSwitch, StaleDelayedSwitchIsIgnoredAndFreshOnesAreNot) {
  TestBed bed;
  aio::ProxyOptions options = FastOptions(bed.cloud);
  options.switch_to_pulling_delay_ms = 1000;
  options.pulling_rounds = 1000000;  // polling ends only when the test says so
  TestProxy proxy(options);
  proxy.RunloopWithinThread();
  ASSERT_TRUE(proxy.WaitFor([&] { return proxy.loops_made == 1; }));
  ASSERT_TRUE(proxy.EnableWithFreshTokens(bed.cloud, "switching"));
  ASSERT_TRUE(proxy.WaitFor([&] { return proxy.registration_status >= 0; }));
  ASSERT_TRUE(bed.cloud.WaitForXmppSubscription("switching", 20s));
  proxy.RunOnWorker([] {});

  // Runs a notifier's report on the worker and answers whether the backend polls afterwards.
  auto polls_after = [&](void (aio::ProxyBackend::*report)()) {
    proxy.RunOnWorker([&] { (proxy.Backend()->*report)(); });
    bool polling = false;
    proxy.RunOnWorker([&] { polling = proxy.Backend()->IsPolling(); });
    return polling;
  };
  // The push client reports two network errors: the first asks for a delayed switch, the second
  // for one at once.
  proxy.RunOnWorker([&] { proxy.Backend()->OnNetworkConnectionError(); });
  EXPECT_TRUE(polls_after(&aio::ProxyBackend::OnNetworkConnectionError));
  // The polling period ends: back to push, which subscribes again.
  EXPECT_FALSE(polls_after(&aio::ProxyBackend::OnJobNotifierDurationStopped));
  ASSERT_TRUE(bed.cloud.WaitForXmppSubscription("switching", 20s));
  // The delayed switch comes due after that (before this probe, posted later with the same delay):
  // it was asked for before the last switch and is ignored.
  bool polling = true;
  proxy.RunOnWorkerAfter(options.switch_to_pulling_delay_ms, [&] { polling = proxy.Backend()->IsPolling(); });
  EXPECT_FALSE(polling);

  // A fresh error, and a fresh end of the polling period, still switch.
  EXPECT_TRUE(polls_after(&aio::ProxyBackend::OnNetworkConnectionError));
  EXPECT_FALSE(polls_after(&aio::ProxyBackend::OnJobNotifierDurationStopped));
  ASSERT_TRUE(bed.cloud.WaitForXmppSubscription("switching", 20s));
}
