#include "base/MessagePump.h"

#include <chrono>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace base {

namespace {

#ifdef __linux__
constexpr unsigned long kTimerSlackNs = 1000;
#endif

// How long the pump looks for new work before it sleeps.
constexpr std::chrono::microseconds kSpinBeforeSleep(20);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

MessagePump::MessagePump() = default;
MessagePump::~MessagePump() = default;

void MessagePump::Run(Delegate* delegate) {
  // m_keep_running is true again when Run returns, also when the delegate throws; the thread's timer
  // slack is put back.
  struct RunScope {
    bool& keep_running;
    int timer_slack_ns;
    ~RunScope() {
      keep_running = true;
#ifdef __linux__
      if (timer_slack_ns > 0) {
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(timer_slack_ns));
      }
#endif
    }
  } scope{m_keep_running, -1};
#ifdef __linux__
  // Delayed tasks are due to the microsecond; the default slack (50 us) would make every timed sleep
  // that much later.
  scope.timer_slack_ns = prctl(PR_GET_TIMERSLACK);
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
#endif

  for (;;) {
    bool did_work = delegate->DoWork();
    if (!m_keep_running) {
      break;
    }
    did_work |= delegate->DoDelayedWork(&m_delayed_work_time);
    if (!m_keep_running) {
      break;
    }
    if (did_work) {
      continue;
    }
    did_work = delegate->DoIdleWork();
    if (!m_keep_running) {
      break;
    }
    if (did_work) {
      continue;
    }

    if (SpinForWork()) {
      continue;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    m_sleeping.store(true);
    if (m_work_pending.exchange(false)) {
      m_sleeping.store(false);
      continue;
    }
    if (m_delayed_work_time.is_null()) {
      m_condition.wait(lock);
    } else if (m_delayed_work_time - TimeTicks::Now() > TimeDelta()) {
      m_condition.wait_until(lock, m_delayed_work_time.ToSteadyTimePoint());
    } else {
      m_delayed_work_time = TimeTicks();
    }
    m_sleeping.store(false);
    m_work_pending.store(false);
  }
}

bool MessagePump::SpinForWork() {
  // Work often follows within microseconds (a poster in the middle of a burst); waiting for it
  // briefly spares both sides the sleep and the wake-up call.
  const auto spin_end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  do {
    for (int i = 0; i < 64; ++i) {
      if (m_work_pending.load(std::memory_order_relaxed)) {
        return m_work_pending.exchange(false);
      }
      CpuRelax();
    }
  } while (std::chrono::steady_clock::now() < spin_end);
  return m_work_pending.exchange(false);
}

void MessagePump::Quit() { m_keep_running = false; }

void MessagePump::ScheduleWork() {
  if (MarkWorkPending()) {
    WakeUp();
  }
}

bool MessagePump::MarkWorkPending() {
  m_work_pending.store(true);
  return m_sleeping.load();
}

void MessagePump::WakeUp() {
  // The sleeping pump holds m_lock until its wait begins, so this notification cannot come too early.
  { std::lock_guard<std::mutex> lock(m_lock); }
  m_condition.notify_one();
}

void MessagePump::ScheduleDelayedWork(const TimeTicks& delayed_work_time) {
  m_delayed_work_time = delayed_work_time;
}

}  // namespace base
