/*
 * Runs one io_context on its own thread and turns every request from the caller's thread into work
 * posted there. Each login carries a generation number that is checked when the work runs, so a
 * newer Login, RetryLogin or Logout cancels one still queued. Each sign-in gets a new pump, which
 * reports back through the TaskPump::Delegate methods. These methods feed the watchdog and ping
 * timers and pass events to the observer unless the pump is silenced.
 */
#include "talk/TalkMediatorThread.h"

#include <future>

#include <boost/asio/post.hpp>

#include "base/Logger.h"

namespace talk_service {

TalkMediatorThread::TalkMediatorThread(const TalkOptions& options)
    : m_options(options),
      m_work(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          m_io.get_executor())),
      m_login_timer(m_io),
      m_watchdog(m_io),
      m_ping_timer(m_io) {
  net::NetworkChangeNotifier::AddIPAddressObserver(this);
}

// IP notifications stop first, so no RetryLogin arrives during teardown. Releasing the work guard
// lets run return once the posted teardown stops the loop.
TalkMediatorThread::~TalkMediatorThread() {
  net::NetworkChangeNotifier::RemoveIPAddressObserver(this);
  m_observer = nullptr;
  if (m_thread.joinable()) {
    // Tear the sign-in down on the talk thread, then stop the loop; whatever is still queued is dropped.
    boost::asio::post(m_io, [this] {
      m_pump.reset();
      m_login_timer.cancel();
      StopWatching();
      m_io.stop();
    });
    m_work.reset();
    m_thread.join();
  }
  // Covers a thread that never started, where no posted teardown ran.
  m_pump.reset();
}

void TalkMediatorThread::Start() {
  if (m_thread.joinable()) return;
  // A handler's exception is logged and the loop runs again. run returns normally only after stop,
  // because the work guard keeps it busy until then.
  m_thread = std::thread([this] {
    for (;;) {
      try {
        m_io.run();
        return;
      } catch (const std::exception& e) {
        SKY_LOG(error) << "XMPP: a task on the talk thread failed: " << e.what();
      } catch (...) {
        SKY_LOG(error) << "XMPP: a task on the talk thread failed";
      }
    }
  });
}

template <typename F>
void TalkMediatorThread::Post(F&& f) {
  boost::asio::post(m_io, std::forward<F>(f));
}

void TalkMediatorThread::Login(const XmppClientSettings& settings) { PostLogin(settings, 0); }

void TalkMediatorThread::RetryLogin(const XmppClientSettings& settings) {
  PostLogin(settings, m_options.retry_login_delay_ms);
}

void TalkMediatorThread::PostLogin(const XmppClientSettings& settings, int delay_ms) {
  {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_last_settings = settings;
    m_logged_in = true;
  }
  // A newer login replaces any login still waiting, a delayed retry included.
  unsigned generation = ++m_login_generation;
  // For example, Login takes generation 1, then an IP change takes 2 before the first lambda runs.
  // Generation 1 returns at once, and only 2 waits out its delay. A new expiry cancels any pending
  // wait, whose handler then sees an error code.
  Post([this, generation, settings, delay_ms] {
    if (generation != m_login_generation) return;
    m_login_timer.expires_after(std::chrono::milliseconds(delay_ms));
    m_login_timer.async_wait([this, generation, settings](const boost::system::error_code& ec) {
      if (ec) return;
      DoLogin(generation, settings);
    });
  });
}

void TalkMediatorThread::DoLogin(unsigned generation, const XmppClientSettings& settings) {
  // Checked again because a login or a Logout may have bumped the generation during the delay.
  if (generation != m_login_generation) return;
  StopWatching();
  m_pump.reset();  // the replaced sign-in goes quietly
  m_pump_generation = generation;
  // A new sign-in reports again even after a Logout silenced the previous pump.
  m_pump_silenced = false;
  m_pump = std::make_unique<TaskPump>(static_cast<TaskPump::Delegate*>(this), m_io, m_options);
  m_pump->DoLogin(settings);
}

void TalkMediatorThread::Logout() {
  {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_logged_in = false;
  }
  // Bumped on the caller's thread before the post, so even a login already queued finds its
  // generation stale.
  ++m_login_generation;  // a login still waiting will not run
  Post([this] {
    StopWatching();
    // The pump is kept so it can disconnect, but it is silenced first so its closing events are
    // dropped.
    m_pump_silenced = true;
    if (m_pump) m_pump->DoDisconnect();
  });
}

void TalkMediatorThread::ListenForUpdates() {
  Post([this] {
    if (m_pump) m_pump->DoListenForUpdates();
  });
}

void TalkMediatorThread::SubscribeForUpdates(const std::vector<Subscription>& subscriptions) {
  Post([this, subscriptions] {
    if (m_pump) m_pump->DoSubscribeForUpdates(subscriptions);
  });
}

void TalkMediatorThread::SendNotification(const Notification& notification) {
  Post([this, notification] {
    if (m_pump) m_pump->DoSendNotification(notification);
  });
}

void TalkMediatorThread::ResetObserver(Observer* observer) { m_observer = observer; }

void TalkMediatorThread::OnIPAddressChanged() {
  XmppClientSettings settings;
  {
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (!m_logged_in) return;
    settings = m_last_settings;
  }
  // A logged-in client signs in again with its last settings after the retry delay.
  RetryLogin(settings);
}

// ---- events from the pump (talk thread) ----

void TalkMediatorThread::OnConnectionStateChange(bool connected) {
  if (Observer* o = Listener()) o->OnConnectionStateChange(connected);
}

void TalkMediatorThread::OnDumpLog(const std::string& text) {
  if (Observer* o = Listener()) o->OnDumpLog(text);
}

void TalkMediatorThread::OnSubscriptionStateChange(bool subscribed) {
  if (Observer* o = Listener()) o->OnSubscriptionStateChange(subscribed);
}

void TalkMediatorThread::OnIncomingNotification(const Notification& notification) {
  if (Observer* o = Listener()) o->OnIncomingNotification(notification);
}

void TalkMediatorThread::OnOutgoingNotification() {
  if (Observer* o = Listener()) o->OnOutgoingNotification();
}

void TalkMediatorThread::OnInvalidToken() {
  m_reported_generation = m_pump_generation;  // the connection's end is reported, as this
  StopWatching();
  if (Observer* o = Listener()) o->OnInvalidToken();
}

void TalkMediatorThread::OnGotResponse() {
  // Every text read restarts the watchdog; silence for the whole time counts as a lost connection.
  unsigned generation = m_pump_generation;
  // A new expiry cancels the previous wait, so only the latest text counts. With the defaults, the
  // ping goes out after 300000 ms of silence and the watchdog fires at 360000 ms, which leaves
  // 60000 ms for the answer.
  m_watchdog.expires_after(std::chrono::milliseconds(m_options.response_timeout_ms));
  m_watchdog.async_wait([this, generation](const boost::system::error_code& ec) {
    if (ec || generation != m_pump_generation) return;
    // The pump drops its client and login without logging out, since the connection is taken as
    // dead.
    if (m_pump) m_pump->Abandon();
    ReportNetworkError(generation);
  });
  // An idle connection hears nothing: a ping before the watchdog is due gets an answer from a live
  // server, and that text restarts both timers.
  if (m_options.ping_interval_ms > 0 && m_options.ping_interval_ms < m_options.response_timeout_ms) {
    m_ping_timer.expires_after(std::chrono::milliseconds(m_options.ping_interval_ms));
    m_ping_timer.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != m_pump_generation) return;
      if (m_pump) m_pump->DoPing();
    });
  }
}

void TalkMediatorThread::StopWatching() {
  m_watchdog.cancel();
  m_ping_timer.cancel();
}

void TalkMediatorThread::OnNetwrokConnectError() {
  // Reported after the socket's own close handling has returned.
  unsigned generation = m_pump_generation;
  StopWatching();
  Post([this, generation] { ReportNetworkError(generation); });
}

void TalkMediatorThread::ReportNetworkError(unsigned generation) {
  // Reports at most once per sign-in, and never for a sign-in the pump no longer runs.
  if (generation != m_pump_generation || generation == m_reported_generation) return;
  m_reported_generation = generation;
  StopWatching();
  if (Observer* o = Listener()) o->OnNetworkConnectError();
}

}  // namespace talk_service
