/*
 * Tests how base::MessageLoop orders, merges, blocks, stops and fails its tasks, and how it
 * behaves across threads. Tasks are Callbacks posted to a loop. A loop either runs on the test
 * thread through Run or RunAllPendings, or on its own thread through LoopThread. LoopThread hands
 * out the loop's address through a promise and stops the loop by posting a QuitNow task. Recorder
 * gathers events under a mutex so the test thread can read them later, and Probe counts its own
 * destruction to show when the loop releases a task's captures. Waits on futures are capped at
 * kBoundedWait, so a lost task fails the test instead of hanging it.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Callback.h"
#include "base/MessageLoop.h"

namespace {

using base::Callback;
using base::MessageLoop;

constexpr auto kBoundedWait = std::chrono::seconds(30);

template <typename T>
bool Ready(std::future<T>& future) {
  return future.wait_for(kBoundedWait) == std::future_status::ready;
}

// What the tasks did, in order; read by the test thread.
class Recorder {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
  }
  Callback Task(const std::string& event) {
    // The callback captures this, so the Recorder must outlive every task it made.
    return Callback([this, event] { Add(event); });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// Lives while something bound to a task holds it; tells when it is destroyed.
struct Probe {
  explicit Probe(std::atomic<int>* destroyed_in) : destroyed(destroyed_in) {}
  // The tests compare the counter with how many task captures the loop should have released by
  // then.
  ~Probe() { ++*destroyed; }
  std::atomic<int>* destroyed;
};

// A loop running on a thread of its own; stopped and joined on destruction.
class LoopThread {
 public:
  LoopThread() {
    std::future<MessageLoop*> ready = m_ready.get_future();
    // The loop lives on the new thread's stack. Its address stays valid until Run returns, which
    // the destructor waits for by joining.
    m_thread = std::thread([this] {
      MessageLoop loop;
      // Published before Run, so posts may arrive before the loop runs; they wait in its queue.
      m_ready.set_value(&loop);
      loop.Run();
    });
    // Blocks until the thread has built the loop.
    m_loop = ready.get();
  }
  ~LoopThread() {
    // The true flag makes this a run-when-blocked task, so the stop also reaches a blocked loop.
    // QuitNow must be called on the loop's own thread, hence the call through Current inside the
    // task.
    m_loop->PostTask(Callback([] { MessageLoop::Current()->QuitNow(); }), true);
    m_thread.join();
  }
  MessageLoop* loop() const { return m_loop; }

 private:
  std::promise<MessageLoop*> m_ready;
  std::thread m_thread;
  MessageLoop* m_loop = nullptr;
};

TEST(MessageLoopOrder, ImmediateThenDelayedByDueTimeAndNestedPostsAfterTheRunningTask) {
  Recorder recorder;
  MessageLoop loop;
  const std::thread::id loop_thread = std::this_thread::get_id();
  // Cleared if any task runs on a thread other than the one that called Run.
  bool all_on_loop_thread = true;
  auto task = [&](const std::string& name) {
    return Callback([&, name] {
      all_on_loop_thread &= std::this_thread::get_id() == loop_thread;
      recorder.Add(name);
    });
  };

  // Posted first but due last. Its Quit makes Run return after everything else.
  loop.PostDelayedTask(Callback([&] {
                         recorder.Add("delayed 40");
                         MessageLoop::Current()->Quit();
                       }),
                       40);
  loop.PostDelayedTask(task("delayed 5"), 5);
  loop.PostTask(task("first"));
  loop.PostDelayedTask(task("delay 0"), 0);
  loop.PostTask(Callback([&] {
    recorder.Add("posting");
    loop.PostTask(task("posted from a task"));
    recorder.Add("after posting");
  }));
  loop.PostTask(task("last immediate"));
  loop.Run();

  // Immediate tasks run in post order, with the zero-delay task at its place among them. The task
  // posted from a running task runs after the immediate tasks already queued, and delayed tasks
  // then follow by due time.
  EXPECT_EQ(recorder.Events(),
            (std::vector<std::string>{"first", "delay 0", "posting", "after posting", "last immediate",
                                      "posted from a task", "delayed 5", "delayed 40"}));
  EXPECT_TRUE(all_on_loop_thread);
}

TEST(MessageLoopOrder, DelayedHeapTakesEarliestDueThenFirstEntered) {
  using Task = MessageLoop::PendingTask;
  const base::TimeTicks early(100, 0);
  const base::TimeTicks late(100, 1000);
  const struct {
    const char* what;
    std::vector<std::pair<base::TimeTicks, std::int32_t>> entered;  // due time, sequence number
    std::vector<std::int32_t> expected;                              // sequence numbers as taken
  } cases[] = {
      {"equal due times", {{early, 0}, {early, 1}, {early, 2}}, {0, 1, 2}},
      {"earlier due first", {{late, 0}, {early, 1}, {late, 2}}, {1, 0, 2}},
      {"across the counter's wrap", {{early, INT32_MAX - 1}, {early, INT32_MAX}, {early, INT32_MIN}, {early, INT32_MIN + 1}},
       {INT32_MAX - 1, INT32_MAX, INT32_MIN, INT32_MIN + 1}},
  };
  // The last case requires the tie-break to survive the counter wrapping from INT32_MAX to
  // INT32_MIN, so INT32_MIN counts as entered after INT32_MAX.
  for (const auto& c : cases) {
    std::priority_queue<Task> heap;
    for (const auto& [due, sequence] : c.entered) {
      // Only the due time and the sequence number set next decide the order; the other arguments
      // are neutral.
      Task task(Callback([] {}), due, true, false, false, nullptr, "");
      // Set directly, so the wrap is tested without posting about four billion tasks.
      task.sequence_num = sequence;
      heap.push(task);
    }
    std::vector<std::int32_t> taken;
    for (; !heap.empty(); heap.pop()) {
      taken.push_back(heap.top().sequence_num);
    }
    EXPECT_EQ(taken, c.expected) << c.what;
  }
}

// A new post is compared only with the newest waiting task. It is dropped when it asks to coalesce
// and that task has the same non-null owner and name; the waiting task's own flag does not matter.
TEST(MessageLoopCoalescing, DropsOnlyWhenTheNewestWaitingTaskHasTheSameOwnerAndName) {
  int owner_a = 0;
  int owner_b = 0;
  struct Post {
    void* owner;
    const char* name;
    bool coalesce;
  };
  const struct {
    const char* what;
    std::vector<Post> posts;
    std::vector<int> expected_run;  // indexes of the posts that ran
  } cases[] = {
      {"same owner and name", {{&owner_a, "refresh", true}, {&owner_a, "refresh", true}}, {0}},
      {"three in a row", {{&owner_a, "refresh", true}, {&owner_a, "refresh", true}, {&owner_a, "refresh", true}}, {0}},
      {"other name", {{&owner_a, "refresh", true}, {&owner_a, "other", true}}, {0, 1}},
      {"other owner", {{&owner_a, "refresh", true}, {&owner_b, "refresh", true}}, {0, 1}},
      {"null owner", {{nullptr, "refresh", true}, {nullptr, "refresh", true}}, {0, 1}},
      {"new post does not coalesce", {{&owner_a, "refresh", true}, {&owner_a, "refresh", false}}, {0, 1}},
      {"earlier post did not ask to coalesce", {{&owner_a, "refresh", false}, {&owner_a, "refresh", true}}, {0}},
      {"only the newest counts", {{&owner_a, "refresh", true}, {&owner_a, "other", true}, {&owner_a, "refresh", true}}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int> ran;
    MessageLoop loop;
    for (size_t i = 0; i < c.posts.size(); ++i) {
      const Post& post = c.posts[i];
      // After the callback come the run-when-blocked flag, the coalesce flag, the owner and the
      // name.
      loop.PostTask(Callback([&ran, i] { ran.push_back(static_cast<int>(i)); }), false, post.coalesce,
                    post.owner, post.name);
    }
    // Runs the waiting tasks and returns without needing a quit task.
    loop.RunAllPendings();
    EXPECT_EQ(ran, c.expected_run) << c.what;
  }
}

TEST(MessageLoopCoalescing, TaskAlreadyTakenByTheLoopDoesNotAbsorbANewPost) {
  int owner = 0;
  int runs = 0;
  MessageLoop loop;
  const Callback refresh([&runs] { ++runs; });
  // Both land in the work queue together; the first then posts into the empty incoming queue.
  loop.PostTask(Callback([&] { loop.PostTask(refresh, false, true, &owner, "refresh"); }));
  loop.PostTask(refresh, false, true, &owner, "refresh");
  loop.RunAllPendings();
  // Both run: the second refresh had already left the waiting queue when the first task posted its
  // copy, so there was nothing to merge with.
  EXPECT_EQ(runs, 2);
}

TEST(MessageLoopBlock, RunsOnlyRunWhenBlockedTasksUntilTheBlockEnds) {
  Recorder recorder;
  std::atomic<int> destroyed{0};
  std::promise<void> gate;
  std::promise<void> started;
  std::promise<int> done;
  std::future<void> gate_open = gate.get_future();
  std::future<void> loop_busy = started.get_future();
  std::future<int> finished = done.get_future();
  {
    LoopThread thread;
    MessageLoop* loop = thread.loop();

    auto probe = std::make_shared<Probe>(&destroyed);
    // Due in a minute, so it is still pending when the block begins; after the reset below, the
    // callback holds the only reference to the probe.
    loop->PostDelayedTask(Callback([&recorder, probe] { recorder.Add("delayed before block"); }), 60000);
    // Dropping the test's reference means that destroying the task alone brings destroyed to 1.
    probe.reset();
    loop->PostTask(Callback([&] {
      started.set_value();
      gate_open.wait();  // the posts below all wait in the incoming queue
    }));
    ASSERT_TRUE(Ready(loop_busy));

    loop->PostTask(recorder.Task("ordinary before block"));
    loop->PostTask(recorder.Task("run_when_blocked before block"), true);
    loop->PostDelayedTask(recorder.Task("delayed 0 before block"), 0);
    // Between here and EndBlock only run-when-blocked tasks and the deletion run. The ordinary and
    // delayed posts, before and during the block, never run, as the expected events show.
    loop->CleanupAllPendingsAndBlock();
    loop->PostTask(recorder.Task("ordinary while blocked"));
    loop->PostDelayedTask(recorder.Task("delayed while blocked"), 0);
    loop->PostTask(recorder.Task("run_when_blocked while blocked"), true);
    struct Noted {
      Recorder* recorder;
      ~Noted() { recorder->Add("deleted"); }
    };
    // DeleteSoon is carried out despite the block; the destructor records "deleted".
    loop->DeleteSoon(new Noted{&recorder});
    // EndBlock comes before the gate opens, yet the ordinary posts from the block still never run.
    // Only the one posted from "block ended" does.
    loop->EndBlock();
    loop->PostTask(Callback([&] {
                     recorder.Add("block ended");
                     MessageLoop::Current()->PostTask(Callback([&] {
                       recorder.Add("ordinary after block");
                       // Reports the count from the loop thread when the last task runs.
                       done.set_value(destroyed.load());
                     }));
                   }),
                   true);
    gate.set_value();
    ASSERT_TRUE(Ready(finished));
    EXPECT_EQ(finished.get(), 1);  // the delayed task queued before the block is gone already
  }
  EXPECT_EQ(recorder.Events(),
            (std::vector<std::string>{"run_when_blocked before block", "run_when_blocked while blocked",
                                      "deleted", "block ended", "ordinary after block"}));
}

// Four threads post 5000 tasks each. Each poster's tasks must run in that poster's order, while
// the posters may interleave freely.
TEST(MessageLoopThreads, PostsFromSeveralThreadsAllRunInEachPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 5000;
  std::promise<void> all_ran;
  std::future<void> all_ran_future = all_ran.get_future();
  // Touched only on the loop thread.
  std::vector<int> next_expected(kPosters, 0);
  int out_of_order = 0;
  int total = 0;
  {
    LoopThread thread;
    MessageLoop* loop = thread.loop();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kTasksEach; ++i) {
          loop->PostTask(Callback([&, p, i] {
            // No lock is needed, since every task runs on the loop thread.
            out_of_order += next_expected[p] != i;
            next_expected[p] = i + 1;
            // The last of the 20000 tasks releases the waiting test thread.
            if (++total == kPosters * kTasksEach) {
              all_ran.set_value();
            }
          }));
        }
      });
    }
    for (std::thread& poster : posters) {
      poster.join();
    }
    // Leaving the scope destroys LoopThread, which joins the loop thread before the counters are
    // read below.
    ASSERT_TRUE(Ready(all_ran_future));
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(total, kPosters * kTasksEach);
}

TEST(MessageLoopThreads, PostWhileTheLoopFallsAsleepIsNeverLost) {
  // The poster watches each task finish and posts the next one after a varying pause of 0 to 40 us,
  // so that over the rounds its posts land all along the loop's way from its last task, through its
  // brief look for more work, into its sleep.
  constexpr int kRounds = 20000;
  std::atomic<int> ran{0};
  LoopThread thread;
  // The release store pairs with the acquire load in the spin below.
  const Callback task([&ran] { ran.fetch_add(1, std::memory_order_release); });
  std::uint32_t random = 12345;
  for (int round = 0; round < kRounds; ++round) {
    thread.loop()->PostTask(task);
    const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
    bool lost = false;
    // Spins instead of sleeping, so the next post goes out promptly. A task still not run after
    // kBoundedWait means a post was lost while the loop went to sleep.
    while (!lost && ran.load(std::memory_order_acquire) != round + 1) {
      lost = std::chrono::steady_clock::now() > deadline;
    }
    ASSERT_FALSE(lost) << "wake-up lost in round " << round;
    // A linear congruential step from a fixed seed gives the same pauses on every run. (random >>
    // 8) % 40000 drops the weakest low bits and yields 0 to 39999 ns.
    random = random * 1103515245u + 12345u;
    const auto pause_end = std::chrono::steady_clock::now() + std::chrono::nanoseconds((random >> 8) % 40000);
    // A busy wait keeps the pause at the microsecond scale.
    while (std::chrono::steady_clock::now() < pause_end) {
    }
  }
}

TEST(MessageLoopStop, QuitReturnsAtOnceWithOnlyFutureDelayedTasks) {
  bool delayed_ran = false;
  MessageLoop loop;
  loop.PostDelayedTask(Callback([&] { delayed_ran = true; }), 60000);
  loop.PostTask(Callback([] { MessageLoop::Current()->Quit(); }));
  loop.Run();
  // Quit returned even though a task was due a minute later; that task stays queued and does not
  // run.
  EXPECT_FALSE(delayed_ran);

  // RunAllPendings likewise runs what is due and returns.
  int ran = 0;
  loop.PostTask(Callback([&] { ++ran; }));
  loop.RunAllPendings();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(delayed_ran);
}

// QuitNow stops before the next task. The queued task is never run and is destroyed only with the
// loop, while pending deletions are carried out at destruction, including one that another
// deletion adds.
TEST(MessageLoopStop, QuitNowLeavesTheRestUnrunUntilDestructionExceptDeletions) {
  std::atomic<int> destroyed{0};
  std::atomic<int> deleted{0};
  bool later_ran = false;
  {
    MessageLoop loop;
    auto probe = std::make_shared<Probe>(&destroyed);
    loop.PostTask(Callback([] { MessageLoop::Current()->QuitNow(); }));
    loop.PostTask(Callback([&later_ran, probe] { later_ran = true; }));
    probe.reset();
    loop.Run();
    EXPECT_EQ(destroyed, 0);  // still queued

    // A deletion that posts another deletion, both still pending when the loop goes.
    struct Chained {
      std::atomic<int>* deleted;
      bool chain;
      ~Chained() {
        ++*deleted;
        if (chain) {
          // This runs while the loop is being destroyed, so Current still gives this loop then.
          MessageLoop::Current()->DeleteSoon(new Chained{deleted, false});
        }
      }
    };
    loop.DeleteSoon(new Chained{&deleted, true});
    // Even a blocked loop still carries out its pending deletions when it is destroyed.
    loop.CleanupAllPendingsAndBlock();
    loop.DeleteSoon(static_cast<Chained*>(nullptr));
  }
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(destroyed, 1);
  // Two deletions: the posted object and the one its destructor posted. The null pointer added
  // none.
  EXPECT_EQ(deleted, 2);
}

// A task throwing a std::exception or anything else does not stop the loop; later immediate and
// delayed tasks still run.
TEST(MessageLoopFailures, ThrowingTaskIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> ran;
  MessageLoop loop;
  loop.PostTask(Callback([] { throw std::runtime_error("task failed"); }));
  loop.PostTask(Callback([&] { ran.push_back("after std exception"); }));
  loop.PostTask(Callback([] { throw 42; }));
  loop.PostDelayedTask(Callback([&] { ran.push_back("delayed after unknown exception"); }), 1);
  loop.PostDelayedTask(Callback([] { MessageLoop::Current()->Quit(); }), 2);
  loop.Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"after std exception", "delayed after unknown exception"}));
}

TEST(MessageLoopCurrent, IsTheThreadsOwnLoopWhileItLives) {
  // Starting at 1 instead of null shows that a nullptr seen later was read from Current.
  MessageLoop* seen_before = reinterpret_cast<MessageLoop*>(1);
  MessageLoop* seen_during = nullptr;
  MessageLoop* seen_after = reinterpret_cast<MessageLoop*>(1);
  MessageLoop* address = nullptr;
  MessageLoop* seen_by_other = reinterpret_cast<MessageLoop*>(1);
  std::thread thread([&] {
    seen_before = MessageLoop::Current();
    {
      MessageLoop loop;
      address = &loop;
      seen_during = MessageLoop::Current();
      // Current is per thread: another thread sees null even while this loop lives.
      std::thread other([&] { seen_by_other = MessageLoop::Current(); });
      other.join();
    }
    // Null again once the loop has been destroyed.
    seen_after = MessageLoop::Current();
  });
  thread.join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_during, address);
  EXPECT_EQ(seen_by_other, nullptr);
  EXPECT_EQ(seen_after, nullptr);
}

}  // namespace

namespace {

TEST(MessageLoopDeathTest, BrokenPreconditionsEndTheProcessNamingTheCheck) {
  // The threadsafe style re-executes the test binary for each death, which suits the case that
  // starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    void (*call)(MessageLoop&);
    const char* message;
  } cases[] = {
      {"null task", [](MessageLoop& loop) { loop.PostTask(Callback()); }, "!task.is_null\\(\\)"},
      {"null delayed task", [](MessageLoop& loop) { loop.PostDelayedTask(Callback(), 5); }, "!task.is_null\\(\\)"},
      {"negative delay", [](MessageLoop& loop) { loop.PostDelayedTask(Callback([] {}), -1); }, "delay_ms >= 0"},
      {"Quit while not running", [](MessageLoop& loop) { loop.Quit(); }, "m_state != nullptr"},
      {"QuitNow from another thread",
       [](MessageLoop& loop) { std::thread([&loop] { loop.QuitNow(); }).join(); }, "this == Current\\(\\)"},
  };
  for (const auto& c : cases) {
    // The loop is built inside the death statement, so it exists only in the dying process. The
    // patterns are regular expressions, hence the escaped parentheses.
    EXPECT_DEATH(
        {
          MessageLoop loop;
          c.call(loop);
        },
        c.message)
        << c.what;
  }
}

}  // namespace
