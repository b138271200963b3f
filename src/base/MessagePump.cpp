#include "base/MessagePump.h"

namespace base {

MessagePump::MessagePump() = default;
MessagePump::~MessagePump() = default;

void MessagePump::Run(Delegate* delegate) {
  // m_keep_running is true again when Run returns, also when the delegate throws.
  struct KeepRunningReset {
    bool& keep_running;
    ~KeepRunningReset() { keep_running = true; }
  } reset{m_keep_running};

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

    // The flag is tested and the wait begun under one lock, so a ScheduleWork that comes after the
    // delegate last found no work is never lost.
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_work_pending) {
      m_work_pending = false;
      continue;
    }
    if (m_delayed_work_time.is_null()) {
      m_condition.wait(lock);
    } else if (m_delayed_work_time - TimeTicks::Now() > TimeDelta()) {
      m_condition.wait_until(lock, m_delayed_work_time.ToSteadyTimePoint());
    } else {
      m_delayed_work_time = TimeTicks();
      continue;
    }
    m_work_pending = false;
  }
}

void MessagePump::Quit() { m_keep_running = false; }

void MessagePump::ScheduleWork() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_work_pending = true;
  }
  m_condition.notify_one();
}

void MessagePump::ScheduleDelayedWork(const TimeTicks& delayed_work_time) {
  m_delayed_work_time = delayed_work_time;
}

}  // namespace base
