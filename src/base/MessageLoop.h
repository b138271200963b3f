#ifndef SKYRELAY_BASE_MESSAGELOOP_H
#define SKYRELAY_BASE_MESSAGELOOP_H

#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "base/Callback.h"
#include "base/MessagePump.h"
#include "base/ScopedRefptr.h"
#include "base/TimeTicks.h"

namespace base {

// The task loop of one thread. Any thread hands it work as a Callback, to run as soon as possible
// (PostTask) or after a delay (PostDelayedTask); tasks run one at a time on the loop's thread.
//
// Block mode (CleanupAllPendingsAndBlock ... EndBlock) drops every task that is not run_when_blocked,
// so an owner can be torn down without running its queued work. A coalescing post is dropped when the
// newest task still waiting in the incoming queue has the same owner and name.
//
// A task that throws is logged and the loop goes on with the next task. Delays and deadlines follow
// the monotonic clock.
class MessageLoop : public MessagePump::Delegate {
 public:
  // One cache line: a post writes one line into the queue and the loop reads one.
  struct alignas(64) PendingTask {
    PendingTask() = default;
    PendingTask(Callback task, const TimeTicks& delayed_run_time, bool nestable, bool run_when_blocked,
                bool coalesce, void* owner, const std::string& name);

    // Heap order: a < b when a is due later, or due at the same time and entered the heap later
    // (compared by difference, so the order holds across the wrap of the counter).
    bool operator<(const PendingTask& other) const;

    // No time of posting is kept: nothing reads it, and a clock reading per post is not free.
    Callback task;
    TimeTicks delayed_run_time;
    std::int32_t sequence_num = 0;
    bool nestable = true;
    bool run_when_blocked = false;
    bool coalesce = false;
    bool deletion = false;  // a DeleteSoon task: still run when the loop is destroyed
    // Who posted and under which name. Only coalescing reads them, and only posts with an owner can
    // coalesce, so they are kept apart (null when the owner is null) and the task stays one line.
    struct Origin {
      void* owner;
      std::string name;
    };
    class OriginHolder {
     public:
      OriginHolder() = default;
      explicit OriginHolder(std::unique_ptr<const Origin> origin) : m_origin(std::move(origin)) {}
      OriginHolder(const OriginHolder& other)
          : m_origin(other.m_origin ? std::make_unique<const Origin>(*other.m_origin) : nullptr) {}
      OriginHolder(OriginHolder&&) noexcept = default;
      OriginHolder& operator=(const OriginHolder& other) {
        if (this != &other) {
          *this = OriginHolder(other);
        }
        return *this;
      }
      OriginHolder& operator=(OriginHolder&&) noexcept = default;
      const Origin* get() const { return m_origin.get(); }

     private:
      std::unique_ptr<const Origin> m_origin;
    };
    OriginHolder origin;

    void* owner() const { return origin.get() != nullptr ? origin.get()->owner : nullptr; }
    // Both have the same owner, not null, and equal names.
    bool HasSameOrigin(const PendingTask& other) const;
  };
  static_assert(sizeof(PendingTask) == 64, "a task fills one cache line");

  // First-in first-out queue of tasks in a chain of fixed-size segments: appending never moves the
  // tasks already queued, and emptied segments are kept for reuse (see take_spares_from).
  class TaskQueue {
   public:
    TaskQueue() = default;
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    PendingTask& back();
    void push_back(PendingTask&& task);
    void push_back(const PendingTask& task) { push_back(PendingTask(task)); }
    // Moves the front task out; the queue must not be empty.
    PendingTask take_front();
    // Destroys every task, oldest first.
    void clear();
    // Exchanges the tasks; each queue keeps its spare segments.
    void swap(TaskQueue& other) noexcept;
    // Moves other's spare segments here (up to a small cap), so that the queue that appends reuses
    // the segments the other queue has emptied instead of allocating.
    void take_spares_from(TaskQueue& other);

   private:
    struct Segment;
    Segment* NewSegment();
    void Recycle(Segment* segment);

    Segment* m_head = nullptr;   // taken from at m_head->begin
    Segment* m_tail = nullptr;   // appended to at m_tail->end
    size_t m_size = 0;
    Segment* m_spare = nullptr;  // emptied segments kept for reuse
    size_t m_spare_count = 0;
  };

  // Becomes the current loop of the constructing thread, which must also run and destroy it.
  MessageLoop();
  // Destroys every pending task unrun, except DeleteSoon deletions, which still happen.
  ~MessageLoop() override;
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // ---- Any thread ----

  // Queues task (never null) to run as soon as possible. Dropped silently while blocked unless
  // run_when_blocked; dropped when coalesce is set, owner is not null and the newest waiting task has
  // the same owner and name.
  void PostTask(const Callback& task, bool run_when_blocked = false, bool coalesce = false,
                void* owner = nullptr, const std::string& name = std::string());
  void PostTask(Callback&& task, bool run_when_blocked = false, bool coalesce = false,
                void* owner = nullptr, const std::string& name = std::string());
  // Queues task to run delay_ms (>= 0) milliseconds from now. Dropped while blocked.
  void PostDelayedTask(const Callback& task, int delay_ms);
  void PostDelayedTask(Callback&& task, int delay_ms);
  // Enters block mode at once and queues the clean-up of all pending work.
  void CleanupAllPendingsAndBlock();
  // Queues the end of block mode (after the run_when_blocked tasks posted before it).
  void EndBlock();
  // Deletes p on the loop thread; survives block mode and the loop's destruction.
  template <typename T>
  void DeleteSoon(T* p) {
    PostPendingTask(MakeDeletionTask(Bind(&MessageLoop::DeleteObject<T>, this, p)));
  }

  // ---- The loop's own thread ----

  // The calling thread's loop, or null.
  static MessageLoop* Current();

  // Runs until QuitNow, or until Quit and the loop is idle. Not from inside a task of this loop.
  void Run();
  // Runs until the loop is idle (delayed tasks not yet due are not waited for).
  void RunAllPendings();
  // Stops the innermost run when the loop next becomes idle.
  void Quit();
  // Stops after the running task; the rest stays queued.
  void QuitNow();

  template <typename T>
  void DeleteObject(T* p) {
    if (p != nullptr) {
      try {
        delete p;
      } catch (...) {
      }
    }
  }

  // The two block-mode tasks.
  void DoCleanupAllPendingsAndBlock();
  void DoEndBlock();

  // MessagePump::Delegate
  bool DoWork() override;
  bool DoDelayedWork(TimeTicks* next_delayed_work_time) override;
  bool DoIdleWork() override;

 private:
  struct AutoRunState {
    AutoRunState(MessageLoop* loop, bool quit_at_idle);
    ~AutoRunState();

    std::int32_t run_depth;
    bool quit_received;
    MessageLoop* loop;
    AutoRunState* previous_state;
  };

  typedef std::priority_queue<PendingTask, std::vector<PendingTask>> DelayedTaskQueue;

  static PendingTask MakeDeletionTask(const Callback& task);
  void RunWithState(bool quit_at_idle);
  void PostPendingTask(PendingTask&& pending);
  void ReloadWorkQueue();
  bool DeferOrRunPendingTask(const PendingTask& pending);
  void RunTask(const PendingTask& pending);
  void AddToDelayedWorkQueue(const PendingTask& pending);
  bool DeletePendingTasks();
  void RunPendingDeletions();
  bool IsBlocked() const { return m_blocked.load(std::memory_order_acquire); }

  // The loop thread's own state.
  TaskQueue m_work_queue;
  DelayedTaskQueue m_delayed_work_queue;
  TimeTicks m_recent_time;
  TaskQueue m_deferred_non_nestable_work_queue;
  bool m_nested_task_allowed = true;
  AutoRunState* m_state = nullptr;
  std::int32_t m_next_sequence_num = 0;

  // What posting threads touch, on cache lines of its own so that posting does not contend with the
  // loop's bookkeeping.
  alignas(64) scoped_refptr<MessagePump> m_pump;  // set once by the constructor
  std::atomic<bool> m_blocked{false};             // written under m_incoming_queue_lock
  std::mutex m_incoming_queue_lock;
  TaskQueue m_incoming_queue;  // under m_incoming_queue_lock
};

}  // namespace base

#endif  // SKYRELAY_BASE_MESSAGELOOP_H
