#ifndef SKYRELAY_TALK_TALKMEDIATORTHREAD_H
#define SKYRELAY_TALK_TALKMEDIATORTHREAD_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "talk/NetworkChangeNotifier.h"
#include "talk/Notification.h"
#include "talk/TalkOptions.h"
#include "talk/TaskPump.h"

namespace talk_service {

// The talk thread: one Boost.Asio thread that owns the XMPP sign-in (through one task pump at a
// time), turns every request into work on that thread, runs the silence watchdog, and reports
// events to its observer. A silent connection is pinged before the watchdog can fire.
//
// Each sign-in has a generation; events that belong to a replaced or ended sign-in (a network error
// still queued, a watchdog that fires late) are dropped and never reach the observer.
class TalkMediatorThread : private TaskPump::Delegate, private net::NetworkChangeNotifier::IPAddressObserver {
 public:
  class Observer {
   public:
    virtual void OnConnectionStateChange(bool connected) = 0;
    virtual void OnSubscriptionStateChange(bool subscribed) = 0;
    virtual void OnIncomingNotification(const Notification& notification) = 0;
    virtual void OnOutgoingNotification() = 0;
    virtual void OnDumpLog(const std::string& text) = 0;
    virtual void OnInvalidToken() = 0;
    virtual void OnNetworkConnectError() = 0;

   protected:
    ~Observer() = default;
  };

  explicit TalkMediatorThread(const TalkOptions& options = TalkOptions());
  ~TalkMediatorThread() override;
  TalkMediatorThread(const TalkMediatorThread&) = delete;
  TalkMediatorThread& operator=(const TalkMediatorThread&) = delete;

  // Starts the thread (its owner does, once).
  void Start();

  // Caller's thread.
  void Login(const XmppClientSettings& settings);
  void RetryLogin(const XmppClientSettings& settings);
  void Logout();
  void ListenForUpdates();
  void SubscribeForUpdates(const std::vector<Subscription>& subscriptions);
  void SendNotification(const Notification& notification);
  void ResetObserver(Observer* observer);

  const TalkOptions& options() const { return m_options; }

 private:
  // TaskPump::Delegate (talk thread)
  void OnConnectionStateChange(bool connected) override;
  void OnDumpLog(const std::string& text) override;
  void OnSubscriptionStateChange(bool subscribed) override;
  void OnIncomingNotification(const Notification& notification) override;
  void OnOutgoingNotification() override;
  void OnGotResponse() override;
  void OnInvalidToken() override;
  void OnNetwrokConnectError() override;
  // IPAddressObserver (any thread)
  void OnIPAddressChanged() override;

  void PostLogin(const XmppClientSettings& settings, int delay_ms);
  void DoLogin(unsigned generation, const XmppClientSettings& settings);
  void ReportNetworkError(unsigned generation);
  void StopWatching();
  template <typename F>
  void Post(F&& f);

  const TalkOptions m_options;
  boost::asio::io_context m_io;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::thread m_thread;
  std::atomic<Observer*> m_observer{nullptr};
  std::atomic<unsigned> m_login_generation{0};  // bumped by Login, RetryLogin and Logout

  std::mutex m_settings_mutex;
  XmppClientSettings m_last_settings;
  bool m_logged_in = false;  // a login was asked for and not logged out (under m_settings_mutex)

  // Talk thread only.
  std::unique_ptr<TaskPump> m_pump;
  unsigned m_pump_generation = 0;     // generation of the sign-in m_pump runs
  unsigned m_reported_generation = 0; // last sign-in whose end was reported
  // Logged out: what the pump still says while it disconnects belongs to no session, and must not
  // reach an observer that a new Login has attached meanwhile.
  bool m_pump_silenced = false;
  // The observer, unless the pump is silenced.
  Observer* Listener() const { return m_pump_silenced ? nullptr : m_observer.load(); }
  boost::asio::steady_timer m_login_timer;
  boost::asio::steady_timer m_watchdog;
  boost::asio::steady_timer m_ping_timer;
};

}  // namespace talk_service

#endif  // SKYRELAY_TALK_TALKMEDIATORTHREAD_H
