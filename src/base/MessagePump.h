#ifndef SKYRELAY_BASE_MESSAGEPUMP_H
#define SKYRELAY_BASE_MESSAGEPUMP_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/RefCountedThreadSafe.h"
#include "base/TimeTicks.h"

namespace base {

// The engine of a MessageLoop: calls the delegate's work operations in passes and sleeps on a
// condition variable while there is nothing to do, until the next delayed task is due.
// Run, Quit and ScheduleDelayedWork on the loop thread; ScheduleWork from any thread.
class MessagePump : public RefCountedThreadSafe<MessagePump> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Each returns true when it did work.
    virtual bool DoWork() = 0;
    // Writes the due time of the next delayed task to *next_delayed_work_time (null: none known).
    virtual bool DoDelayedWork(TimeTicks* next_delayed_work_time) = 0;
    virtual bool DoIdleWork() = 0;
  };

  MessagePump();
  virtual ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // Runs passes until Quit; the pump may be run again afterwards.
  virtual void Run(Delegate* delegate);
  // Stops the running pass loop at its next check; called on the loop thread only.
  virtual void Quit();
  // Wakes the pump (or makes its next sleep return at once).
  virtual void ScheduleWork();
  // ScheduleWork in two steps: MarkWorkPending records the work and answers whether the pump sleeps;
  // only then is WakeUp needed, and the caller must hold a reference to the pump for it.
  bool MarkWorkPending();
  void WakeUp();
  virtual void ScheduleDelayedWork(const TimeTicks& delayed_work_time);

 private:
  // Waits a few microseconds for a ScheduleWork; true (and the flag cleared) when one came.
  bool SpinForWork();

  bool m_keep_running = true;
  TimeTicks m_delayed_work_time;
  // Wake-up handshake: a poster sets m_work_pending and then reads m_sleeping; the pump sets
  // m_sleeping (under m_lock) and then reads m_work_pending before it waits. Sequentially consistent,
  // so at least one of them sees the other: either the pump does not sleep, or the poster takes m_lock
  // (which the pump gives up only inside the wait) and wakes it. A poster takes the lock only when it
  // finds the pump asleep.
  alignas(64) std::mutex m_lock;  // away from the loop thread's fields above
  std::condition_variable m_condition;
  std::atomic<bool> m_work_pending{false};
  std::atomic<bool> m_sleeping{false};
};

}  // namespace base

#endif  // SKYRELAY_BASE_MESSAGEPUMP_H
