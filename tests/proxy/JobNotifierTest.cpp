// The two job notifiers on their own: the polling thread's rounds and stop, and the push notifier's
// reactions to what its push client reports.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/LogCapture.h"
#include "proxy/ServiceJobNotifier.h"
#include "proxy/ServiceJobPullingNotifier.h"
#include "proxy/ServiceJobXmppNotifier.h"

namespace {

using namespace std::chrono_literals;

// Records each delegate call as a short string under a mutex, so a test can wait for calls made on
// the notifier's own thread and then compare the whole sequence; a printer notification becomes
// "printer:" followed by the id.
class RecordingDelegate : public aio::ServiceJobNotifier::Delegate {
 public:
  void OnJobNotifiedForPrinter(const std::string& printer_id) override { Record("printer:" + printer_id); }
  void OnJobNotifiedForAll() override { Record("all"); }
  void OnInvalidToken() override { Record("invalid token"); }
  void OnNetworkConnectionError() override { Record("network error"); }
  void OnJobNotifierDurationStopped() override { Record("duration stopped"); }

  // Returns true once call appears anywhere in the record, not only as the last entry, and false
  // on timeout; a call recorded before the wait began returns at once, since the predicate is
  // checked first.
  bool WaitFor(const std::string& call, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
      for (const std::string& c : m_calls) {
        if (c == call) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller compares a snapshot while the notifier thread may still record.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  // notify_all wakes every waiting WaitFor, and each one rechecks for its own call.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
};

// Polling options: slice length in ms, slices per round, rounds per period; Polling(1, 5, 3) gives
// three rounds of five 1 ms slices.
aio::ProxyOptions Polling(int slice_ms, int slices, int rounds) {
  aio::ProxyOptions options;
  options.pulling_slice_ms = slice_ms;
  options.pulling_slices_per_round = slices;
  options.pulling_rounds = rounds;
  return options;
}

// One period with three rounds: one "all" per round, then the end of the period.
const std::vector<std::string> kOnePeriod = {"all", "all", "all", "duration stopped"};

}  // namespace

TEST(PullingNotifier, ChecksEveryRoundThenEndsItsPeriod) {
  RecordingDelegate delegate;
  aio::ServiceJobPullingNotifier notifier(&delegate, Polling(1, 5, 3));
  notifier.Stop();  // never started: returns at once
  ASSERT_TRUE(notifier.Start(aio::CloudProxyInfo()));
  ASSERT_TRUE(delegate.WaitFor("duration stopped"));
  notifier.Stop();
  // An exact comparison, so any call after "duration stopped" (a second period) fails it.
  EXPECT_EQ(kOnePeriod, delegate.Calls());
}

TEST(PullingNotifier, StartAgainBeginsAFreshPeriodWithOneThread) {
  RecordingDelegate delegate;
  aio::ServiceJobPullingNotifier notifier(&delegate, Polling(10, 2, 3));
  notifier.Start(aio::CloudProxyInfo());
  // If this Start left the first thread running, the calls of two periods would be recorded and
  // the exact comparison below would fail.
  notifier.Start(aio::CloudProxyInfo());  // while the first thread still sleeps
  ASSERT_TRUE(delegate.WaitFor("duration stopped"));
  notifier.Stop();
  EXPECT_EQ(kOnePeriod, delegate.Calls());
}

TEST(PullingNotifier, StopWhileSleepingReturnsAtOnceAndNothingFollows) {
  RecordingDelegate delegate;
  {
    // A round here takes 30 s (60 slices of 500 ms), so no round can end and notify before the
    // notifier is destroyed; the 5 s bound shows Stop does not wait out a slice.
    aio::ServiceJobPullingNotifier notifier(&delegate, Polling(500, 60, 10));
    notifier.Start(aio::CloudProxyInfo());
    const auto begin = std::chrono::steady_clock::now();
    notifier.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    notifier.Start(aio::CloudProxyInfo());
  }  // the destructor stops and joins the second thread
  EXPECT_TRUE(delegate.Calls().empty());
}

TEST(XmppNotifier, PassesPushesOnAndReportsSubscriptionChanges) {
  RecordingDelegate delegate;
  aio::ServiceJobXmppNotifier notifier(&delegate);
  test_support::LogCapture capture(base::info);

  // These three reports yield two "all" calls, the first two entries of the sequence expected
  // below.
  for (bool state : {true, true, false}) notifier.OnNotificationStateChange(state);
  talk_service::Notification push;
  push.channel = "cloudprint.google.com/proxy/p";
  push.data = "abc";
  notifier.OnIncomingNotification(push);
  notifier.OnInvalidToken();
  notifier.OnNetwrokConnectError();
  EXPECT_EQ((std::vector<std::string>{"all", "all", "printer:abc", "invalid token", "network error"}),
            delegate.Calls());
  // The logged printer id is the push's data field.
  EXPECT_NE(std::string::npos, capture.Text().find("Got printer job notification. PrinterId =abc"));

  // Stop forgets the state: a new client's first confirmation counts as a change again.
  notifier.OnNotificationStateChange(true);
  notifier.Stop();
  notifier.OnNotificationStateChange(true);
  const std::vector<std::string> calls = delegate.Calls();
  // Four in all: two from the loop above and one each from the reports before and after Stop.
  EXPECT_EQ(4, std::count(calls.begin(), calls.end(), std::string("all")));
}

// Push data and XMPP text come from the network: a line break in them cannot start a log line.
TEST(XmppNotifier, OutsideTextCannotStartALogLine) {
  RecordingDelegate delegate;
  aio::ServiceJobXmppNotifier notifier(&delegate);
  // A line break followed by text shaped like a log line header.
  const std::string forged = "x\ncritical [2026-Dec-13 00:00:00.000000] : INJECTED";
  const std::function<void()> places[] = {
      [&] {
        talk_service::Notification push;
        push.data = forged;
        notifier.OnIncomingNotification(push);
      },
      [&] { notifier.OnDumpLog("Incoming: " + forged); },
  };
  // Each place gets its own capture, so the checks see only that place's output: the forged text
  // is logged, but never right after a line break.
  for (const auto& place : places) {
    test_support::LogCapture capture(base::trace);
    place();
    const std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find("INJECTED"));
    EXPECT_EQ(std::string::npos, text.find("\ncritical")) << text;
  }
}

TEST(XmppNotifier, WithoutDelegateStartsNothing) {
  // With a null delegate Start fails, yet the factory still builds a pulling notifier when asked
  // for that kind.
  aio::ServiceJobXmppNotifier notifier(nullptr);
  aio::CloudProxyInfo info{"https://cloud/", "u@x.test", "p", "x", "id"};
  EXPECT_FALSE(notifier.Start(info));
  std::unique_ptr<aio::ServiceJobNotifier> pulling(
      aio::ServiceJobNotifier::CreateNotifier(nullptr, aio::ServiceJobNotifier::JOB_NOTIFIER_PULLING));
  EXPECT_NE(nullptr, dynamic_cast<aio::ServiceJobPullingNotifier*>(pulling.get()));
}
