/*
 * Runs tasks on one thread. Any thread posts into the locked incoming queue. As MessagePump calls
 * DoWork, DoDelayedWork and DoIdleWork, the loop's thread swaps the whole batch into its own work
 * queue. Immediate tasks run one per DoWork call, and timed ones move into a priority queue
 * ordered by run time, then sequence number. Non-nestable tasks met in a nested run wait in a
 * deferred queue for the outermost one. While blocked, only run_when_blocked tasks are accepted or
 * run; destruction drops queued work but still runs pending deletions.
 */
#include "base/MessageLoop.h"

#include <exception>
#include <utility>

#include "base/Assert.h"
#include "base/LazyPointer.h"
#include "base/Logger.h"
#include "base/ThreadLocal.h"

namespace base {

namespace {

// The current loop of each thread.
LazyPointer<ThreadLocalPointer<MessageLoop>> lazy_tls_ptr;

// Passes of the clean-up before still finding delayed or deferred work is a broken invariant.
constexpr int kMaxCleanupPasses = 100;

}  // namespace

// ---- PendingTask ----

MessageLoop::PendingTask::PendingTask(Callback task_in, const TimeTicks& delayed_run_time_in,
                                      bool nestable_in, bool run_when_blocked_in, bool coalesce_in,
                                      void* owner_in, const std::string& name_in)
    : task(std::move(task_in)),
      delayed_run_time(delayed_run_time_in),
      nestable(nestable_in),
      run_when_blocked(run_when_blocked_in),
      coalesce(coalesce_in),
      origin(owner_in != nullptr ? std::make_unique<const Origin>(Origin{owner_in, name_in}) : nullptr) {}

// Only tasks posted with an owner carry an origin, so an ownerless task never matches, not even
// another ownerless one.
bool MessageLoop::PendingTask::HasSameOrigin(const PendingTask& other) const {
  const Origin* mine = origin.get();
  const Origin* theirs = other.origin.get();
  return mine != nullptr && theirs != nullptr && mine->owner == theirs->owner && mine->name == theirs->name;
}

// Inverted so that the priority queue's top is the earliest run time. Ties go to the lower
// sequence number, compared through a wrapping 32-bit difference. With INT32_MAX issued just
// before INT32_MIN, the difference for INT32_MIN against INT32_MAX is 1, so the one issued first
// still runs first.
bool MessageLoop::PendingTask::operator<(const PendingTask& other) const {
  if (delayed_run_time != other.delayed_run_time) {
    return delayed_run_time > other.delayed_run_time;
  }
  const std::int32_t difference =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(sequence_num) -
                                static_cast<std::uint32_t>(other.sequence_num));
  return difference > 0;
}

// ---- TaskQueue ----

struct MessageLoop::TaskQueue::Segment {
  // Tasks sit in a fixed array, read from begin and filled at end. A full segment links a new one
  // behind it.
  static constexpr size_t kCapacity = 64;
  PendingTask tasks[kCapacity];
  size_t begin = 0;
  size_t end = 0;
  Segment* next = nullptr;
};

namespace {
// Spare segments a queue keeps: enough for bursts of about a thousand tasks.
constexpr size_t kMaxSpareSegments = 16;
}  // namespace

// clear leaves one empty segment in place as head, so deleting m_head and the spare list frees
// every segment.
MessageLoop::TaskQueue::~TaskQueue() {
  clear();
  delete m_head;
  while (m_spare != nullptr) {
    Segment* next = m_spare->next;
    delete m_spare;
    m_spare = next;
  }
}

MessageLoop::TaskQueue::Segment* MessageLoop::TaskQueue::NewSegment() {
  if (m_spare == nullptr) {
    return new Segment();
  }
  Segment* segment = m_spare;
  m_spare = segment->next;
  --m_spare_count;
  segment->begin = segment->end = 0;
  segment->next = nullptr;
  return segment;
}

void MessageLoop::TaskQueue::Recycle(Segment* segment) {
  // Past the bound, a segment is freed rather than kept.
  if (m_spare_count >= kMaxSpareSegments) {
    delete segment;
    return;
  }
  segment->next = m_spare;
  m_spare = segment;
  ++m_spare_count;
}

MessageLoop::PendingTask& MessageLoop::TaskQueue::back() { return m_tail->tasks[m_tail->end - 1]; }

void MessageLoop::TaskQueue::push_back(PendingTask&& task) {
  if (m_tail == nullptr) {
    m_head = m_tail = NewSegment();
  } else if (m_tail->end == Segment::kCapacity) {
    m_tail->next = NewSegment();
    m_tail = m_tail->next;
  }
  m_tail->tasks[m_tail->end++] = std::move(task);
  ++m_size;
}

// The queue must not be empty. A drained segment goes to the spares unless it is the only one.
MessageLoop::PendingTask MessageLoop::TaskQueue::take_front() {
  PendingTask task = std::move(m_head->tasks[m_head->begin++]);
  --m_size;
  if (m_head->begin == m_head->end) {
    if (m_head == m_tail) {
      m_head->begin = m_head->end = 0;  // keep the last segment in place
    } else {
      Segment* used = m_head;
      m_head = m_head->next;
      Recycle(used);
    }
  }
  return task;
}

void MessageLoop::TaskQueue::clear() {
  while (!empty()) {
    take_front();
  }
}

// Only the tasks change hands; each queue keeps its own spare segments, which take_spares_from can
// move.
void MessageLoop::TaskQueue::swap(TaskQueue& other) noexcept {
  std::swap(m_head, other.m_head);
  std::swap(m_tail, other.m_tail);
  std::swap(m_size, other.m_size);
}

void MessageLoop::TaskQueue::take_spares_from(TaskQueue& other) {
  while (other.m_spare != nullptr && m_spare_count < kMaxSpareSegments) {
    Segment* segment = other.m_spare;
    other.m_spare = segment->next;
    --other.m_spare_count;
    Recycle(segment);
  }
}

// ---- AutoRunState ----

MessageLoop::AutoRunState::AutoRunState(MessageLoop* loop_in, bool quit_at_idle)
    : run_depth(loop_in->m_state != nullptr ? loop_in->m_state->run_depth + 1 : 1),
      quit_received(quit_at_idle),
      loop(loop_in),
      previous_state(loop_in->m_state) {
  // Chains this run onto the loop's state: the outermost run has depth 1, and each nested Run adds
  // one.
  loop->m_state = this;
}

MessageLoop::AutoRunState::~AutoRunState() { loop->m_state = previous_state; }

// ---- MessageLoop ----

namespace {

// Null only during process exit, after the slot itself was destroyed.
void SetCurrentLoop(MessageLoop* loop) {
  if (ThreadLocalPointer<MessageLoop>* slot = lazy_tls_ptr.Pointer()) {
    slot->Set(loop);
  }
}

}  // namespace

MessageLoop::MessageLoop() : m_pump(new MessagePump()) { SetCurrentLoop(this); }

MessageLoop::~MessageLoop() {
  // Destroys queued work first, then runs the deletions still queued, and only then clears the
  // thread's current loop.
  DoCleanupAllPendingsAndBlock();
  RunPendingDeletions();
  SetCurrentLoop(nullptr);
}

MessageLoop* MessageLoop::Current() {
  ThreadLocalPointer<MessageLoop>* slot = lazy_tls_ptr.Pointer();
  return slot != nullptr ? slot->Get() : nullptr;
}

void MessageLoop::PostTask(const Callback& task, bool run_when_blocked, bool coalesce, void* owner,
                           const std::string& name) {
  PostTask(Callback(task), run_when_blocked, coalesce, owner, name);
}

void MessageLoop::PostTask(Callback&& task, bool run_when_blocked, bool coalesce, void* owner,
                           const std::string& name) {
  SKY_ASSERT(!task.is_null());
  // A check without the lock. PostPendingTask checks again under it, so a block set in between
  // still wins.
  if (IsBlocked() && !run_when_blocked) {
    return;
  }
  PostPendingTask(PendingTask(std::move(task), TimeTicks(), true, run_when_blocked, coalesce, owner, name));
}

void MessageLoop::PostDelayedTask(const Callback& task, int delay_ms) {
  PostDelayedTask(Callback(task), delay_ms);
}

void MessageLoop::PostDelayedTask(Callback&& task, int delay_ms) {
  SKY_ASSERT(!task.is_null());
  SKY_ASSERT(delay_ms >= 0);
  if (IsBlocked()) {
    return;
  }
  TimeTicks run_time;
  // A delay of 0 leaves the run time null, so the task runs as an immediate one.
  if (delay_ms > 0) {
    run_time = TimeTicks::Now() + TimeDelta::FromMillionseconds(delay_ms);
  }
  PostPendingTask(PendingTask(std::move(task), run_time, true, false, false, nullptr, std::string()));
}

MessageLoop::PendingTask MessageLoop::MakeDeletionTask(const Callback& task) {
  PendingTask pending(task, TimeTicks(), true, true, false, nullptr, std::string());
  // Deletions survive a block, and they are the only tasks RunPendingDeletions runs.
  pending.deletion = true;
  return pending;
}

void MessageLoop::PostPendingTask(PendingTask&& pending) {
  // A dropped task is destroyed by the caller after the lock is released, so that destructors of bound
  // values may post to this loop.
  scoped_refptr<MessagePump> pump;
  {
    std::lock_guard<std::mutex> lock(m_incoming_queue_lock);
    if (IsBlocked() && !pending.run_when_blocked) {
      return;
    }
    const bool was_empty = m_incoming_queue.empty();
    // Coalescing compares only with the last queued task: posting A, A, B, A from one owner queues
    // A, B, A.
    if (!was_empty && pending.coalesce && pending.owner() != nullptr) {
      if (m_incoming_queue.back().HasSameOrigin(pending)) {
        return;
      }
    }
    m_incoming_queue.push_back(std::move(pending));
    if (!was_empty) {
      return;  // the post that made the queue non-empty has woken the pump
    }
    // The loop cannot be destroyed while this lock is held (its clean-up takes the lock), so the
    // pump is alive here; a reference is taken only for a wake-up after the lock is released.
    if (m_pump->MarkWorkPending()) {
      pump = m_pump;
    }
  }
  if (pump) {
    pump->WakeUp();
  }
}

// The flag is set under the queue lock, so no post can be checked against the old value and queued
// afterwards. The clean-up itself runs later, on the loop's thread.
void MessageLoop::CleanupAllPendingsAndBlock() {
  {
    std::lock_guard<std::mutex> lock(m_incoming_queue_lock);
    m_blocked.store(true, std::memory_order_release);
  }
  PostTask(Bind(&MessageLoop::DoCleanupAllPendingsAndBlock, this), true);
}

void MessageLoop::EndBlock() { PostTask(Bind(&MessageLoop::DoEndBlock, this), true); }

void MessageLoop::DoEndBlock() {
  std::lock_guard<std::mutex> lock(m_incoming_queue_lock);
  m_blocked.store(false, std::memory_order_release);
}

void MessageLoop::DoCleanupAllPendingsAndBlock() {
  bool did_work = true;
  // Each pass drops the work queue, pulls in the incoming queue and drops again. Passes repeat
  // while a drop found delayed or deferred tasks, up to kMaxCleanupPasses.
  for (int pass = 0; pass < kMaxCleanupPasses && did_work; ++pass) {
    DeletePendingTasks();
    ReloadWorkQueue();
    did_work = DeletePendingTasks();
  }
  SKY_ASSERT(!did_work);

  TaskQueue incoming;
  {
    std::lock_guard<std::mutex> lock(m_incoming_queue_lock);
    incoming.swap(m_incoming_queue);
  }
  // Of the tasks posted meanwhile, only run_when_blocked ones are kept for the work queue, such as
  // deletions or a pending EndBlock.
  while (!incoming.empty()) {
    PendingTask pending = incoming.take_front();
    if (pending.run_when_blocked) {
      m_work_queue.push_back(std::move(pending));
    }
  }
  // The other tasks are destroyed with `incoming`.
}

// run_when_blocked tasks stay in the work queue in order. Timed ones pass through the delayed
// queue and are destroyed with it, and the rest are destroyed here. Answers whether the deferred
// or delayed queue held anything.
bool MessageLoop::DeletePendingTasks() {
  TaskQueue kept;
  while (!m_work_queue.empty()) {
    PendingTask pending = m_work_queue.take_front();
    if (pending.run_when_blocked) {
      kept.push_back(std::move(pending));
    } else if (!pending.delayed_run_time.is_null()) {
      AddToDelayedWorkQueue(pending);
    }
  }
  m_work_queue.swap(kept);

  const bool did_work = !m_deferred_non_nestable_work_queue.empty() || !m_delayed_work_queue.empty();
  TaskQueue deferred;
  deferred.swap(m_deferred_non_nestable_work_queue);
  DelayedTaskQueue delayed;
  delayed.swap(m_delayed_work_queue);
  return did_work;
}

void MessageLoop::RunPendingDeletions() {
  // Objects handed to DeleteSoon are deleted even when the loop goes away first. A deletion may post
  // further deletions; those run too.
  for (int pass = 0; pass < kMaxCleanupPasses; ++pass) {
    TaskQueue tasks;
    // Takes both queues; anything that is not a deletion is destroyed unrun. The loop stops once a
    // pass finds nothing, or after kMaxCleanupPasses passes.
    tasks.swap(m_work_queue);
    {
      std::lock_guard<std::mutex> lock(m_incoming_queue_lock);
      while (!m_incoming_queue.empty()) {
        tasks.push_back(m_incoming_queue.take_front());
      }
    }
    if (tasks.empty()) {
      return;
    }
    while (!tasks.empty()) {
      const PendingTask pending = tasks.take_front();
      if (pending.deletion) {
        RunTask(pending);
      }
    }
  }
}

void MessageLoop::Run() { RunWithState(false); }

void MessageLoop::RunAllPendings() { RunWithState(true); }

void MessageLoop::RunWithState(bool quit_at_idle) {
  // The state lives for exactly this pump run, nested runs included.
  AutoRunState state(this, quit_at_idle);
  m_pump->Run(this);
}

void MessageLoop::Quit() {
  SKY_ASSERT(this == Current());
  SKY_ASSERT(m_state != nullptr);
  // Quit waits for idle, where DoIdleWork stops the pump once nothing is left; QuitNow stops it at
  // once.
  m_state->quit_received = true;
}

void MessageLoop::QuitNow() {
  SKY_ASSERT(this == Current());
  SKY_ASSERT(m_state != nullptr);
  m_pump->Quit();
}

void MessageLoop::ReloadWorkQueue() {
  // Takes the lock only once the local queue is drained, then takes the whole incoming batch at
  // once.
  if (!m_work_queue.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_incoming_queue_lock);
  m_incoming_queue.swap(m_work_queue);
  SKY_ASSERT(m_incoming_queue.empty());
  // The spares go back to the incoming queue, where posting allocates segments.
  m_incoming_queue.take_spares_from(m_work_queue);
}

void MessageLoop::AddToDelayedWorkQueue(const PendingTask& pending) {
  PendingTask copy(pending);
  copy.sequence_num = m_next_sequence_num;
  m_next_sequence_num =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(m_next_sequence_num) + 1u);
  m_delayed_work_queue.push(std::move(copy));
}

bool MessageLoop::DeferOrRunPendingTask(const PendingTask& pending) {
  // Runs now when the task is nestable, when no Run is active, or in the outermost run. Otherwise
  // it waits for DoIdleWork at depth 1.
  if (pending.nestable || m_state == nullptr || m_state->run_depth == 1) {
    RunTask(pending);
    return true;
  }
  m_deferred_non_nestable_work_queue.push_back(pending);
  return false;
}

void MessageLoop::RunTask(const PendingTask& pending) {
  // The flag is false while a task runs, and DoWork and DoDelayedWork answer false until it
  // returns. An exception is logged and swallowed, so the loop goes on.
  SKY_ASSERT(m_nested_task_allowed);
  m_nested_task_allowed = false;
  try {
    pending.task.Run();
  } catch (const std::exception& e) {
    SKY_LOG(error) << "MessageLoop: a task threw an exception: " << e.what();
  } catch (...) {
    SKY_LOG(error) << "MessageLoop: a task threw an unknown exception";
  }
  m_nested_task_allowed = true;
}

bool MessageLoop::DoWork() {
  if (!m_nested_task_allowed) {
    return false;
  }
  for (;;) {
    ReloadWorkQueue();
    if (m_work_queue.empty()) {
      return false;
    }
    do {
      PendingTask pending = m_work_queue.take_front();
      if (IsBlocked() && !pending.run_when_blocked) {
        continue;  // discarded unrun
      }
      if (!pending.delayed_run_time.is_null()) {
        // The sequence number about to be given out: if the new task ends up on top, it is the
        // earliest, and the pump is told its time.
        const std::int32_t sequence_num = m_next_sequence_num;
        AddToDelayedWorkQueue(pending);
        if (m_delayed_work_queue.top().sequence_num == sequence_num) {
          m_pump->ScheduleDelayedWork(m_delayed_work_queue.top().delayed_run_time);
        }
        continue;
      }
      if (DeferOrRunPendingTask(pending)) {
        return true;
      }
    } while (!m_work_queue.empty());
  }
}

bool MessageLoop::DoDelayedWork(TimeTicks* next_delayed_work_time) {
  if (!m_nested_task_allowed || m_delayed_work_queue.empty()) {
    *next_delayed_work_time = m_recent_time = TimeTicks();
    return false;
  }
  const TimeTicks next_run_time = m_delayed_work_queue.top().delayed_run_time;
  // m_recent_time caches the clock, so Now is read only when the earliest task is not already
  // known to be due.
  if (next_run_time > m_recent_time) {
    m_recent_time = TimeTicks::Now();
    if (next_run_time > m_recent_time) {
      *next_delayed_work_time = next_run_time;
      return false;
    }
  }
  const PendingTask pending = m_delayed_work_queue.top();
  m_delayed_work_queue.pop();
  if (!m_delayed_work_queue.empty()) {
    *next_delayed_work_time = m_delayed_work_queue.top().delayed_run_time;
  }
  return DeferOrRunPendingTask(pending);
}

bool MessageLoop::DoIdleWork() {
  // Deferred non-nestable tasks run one per idle call, and only in the outermost run.
  if (m_state != nullptr && m_state->run_depth == 1 && !m_deferred_non_nestable_work_queue.empty()) {
    const PendingTask pending = m_deferred_non_nestable_work_queue.take_front();
    DeferOrRunPendingTask(pending);
    return true;
  }
  if (m_state != nullptr && m_state->quit_received) {
    // RunAllPendings starts with quit_received set, so it returns at the first idle.
    m_pump->Quit();
  }
  return false;
}

}  // namespace base
