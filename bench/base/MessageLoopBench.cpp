// Post-to-run throughput and delayed-task lateness of base::MessageLoop beside boost::asio::io_context
// doing the same work in the same run. Ends with RATIO lines (reference cost / our cost).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/Callback.h"
#include "base/MessageLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs on the loop thread only.
class Counter {
 public:
  explicit Counter(int target) : m_target(target) {}
  void Increment() {
    if (++m_count == m_target) {
      m_done.set_value();
    }
  }
  void Wait() { m_done.get_future().wait(); }

 private:
  int m_count = 0;
  const int m_target;
  std::promise<void> m_done;
};

// Posts `total` tasks split over `posters` threads and returns the nanoseconds per task from the first
// post to the last task's run. `post` hands one task to the loop under test.
double TimePosting(int posters, int total, const std::function<void(Counter*)>& post, Counter* counter) {
  const int each = total / posters;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < each; ++i) {
        post(counter);
      }
    });
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  counter->Wait();
  const Clock::time_point end = Clock::now();
  for (std::thread& thread : threads) {
    thread.join();
  }
  return std::chrono::duration<double, std::nano>(end - start).count() / (each * posters);
}

// One loop thread of ours, stopped and joined at the end.
class OurLoop {
 public:
  OurLoop() {
    std::promise<base::MessageLoop*> ready;
    std::future<base::MessageLoop*> loop = ready.get_future();
    m_thread = std::thread([&ready] {
      base::MessageLoop loop;
      ready.set_value(&loop);
      loop.Run();
    });
    m_loop = loop.get();
  }
  ~OurLoop() {
    m_loop->PostTask(base::Callback([] { base::MessageLoop::Current()->QuitNow(); }), true);
    m_thread.join();
  }
  base::MessageLoop* loop() { return m_loop; }

 private:
  std::thread m_thread;
  base::MessageLoop* m_loop = nullptr;
};

class AsioLoop {
 public:
  AsioLoop() : m_guard(m_context.get_executor()), m_thread([this] { m_context.run(); }) {}
  ~AsioLoop() {
    m_guard.reset();
    m_thread.join();
  }
  boost::asio::io_context& context() { return m_context; }

 private:
  boost::asio::io_context m_context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
  std::thread m_thread;
};

double OurThroughput(int posters, int total) {
  OurLoop loop;
  Counter counter(total / posters * posters);
  return TimePosting(posters, total,
                     [&loop](Counter* c) { loop.loop()->PostTask(base::Bind(&Counter::Increment, c)); },
                     &counter);
}

double AsioThroughput(int posters, int total) {
  AsioLoop loop;
  Counter counter(total / posters * posters);
  return TimePosting(posters, total,
                     [&loop](Counter* c) { boost::asio::post(loop.context(), [c] { c->Increment(); }); },
                     &counter);
}

// Lateness of delayed tasks: microseconds from the due time to the run, sorted.
struct Lateness {
  std::vector<double> us;
  double Percentile(double p) const { return us[static_cast<size_t>(p * (us.size() - 1))]; }
};

class LatenessRecorder {
 public:
  explicit LatenessRecorder(int count) : m_due(count), m_ran(count), m_left(count) {}
  void SetDue(int i, Clock::time_point due) { m_due[i] = due; }
  void Ran(int i) {
    m_ran[i] = Clock::now();
    if (--m_left == 0) {
      m_done.set_value();
    }
  }
  Lateness Wait() {
    m_done.get_future().wait();
    Lateness result;
    for (size_t i = 0; i < m_due.size(); ++i) {
      result.us.push_back(std::chrono::duration<double, std::micro>(m_ran[i] - m_due[i]).count());
    }
    std::sort(result.us.begin(), result.us.end());
    return result;
  }

 private:
  std::vector<Clock::time_point> m_due;
  std::vector<Clock::time_point> m_ran;
  int m_left;
  std::promise<void> m_done;
};

// The delayed tasks: delays spread over 1..20 ms, posted from another thread than the loop's.
constexpr int kDelayedTasks = 200;
int DelayOf(int i) { return 1 + (i * 7) % 20; }

Lateness OurLateness() {
  OurLoop loop;
  LatenessRecorder recorder(kDelayedTasks);
  for (int i = 0; i < kDelayedTasks; ++i) {
    recorder.SetDue(i, Clock::now() + std::chrono::milliseconds(DelayOf(i)));
    loop.loop()->PostDelayedTask(base::Bind(&LatenessRecorder::Ran, &recorder, i), DelayOf(i));
  }
  return recorder.Wait();
}

Lateness AsioLateness() {
  AsioLoop loop;
  LatenessRecorder recorder(kDelayedTasks);
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  for (int i = 0; i < kDelayedTasks; ++i) {
    timers.push_back(std::make_unique<boost::asio::steady_timer>(loop.context()));
  }
  for (int i = 0; i < kDelayedTasks; ++i) {
    recorder.SetDue(i, Clock::now() + std::chrono::milliseconds(DelayOf(i)));
    timers[i]->expires_after(std::chrono::milliseconds(DelayOf(i)));
    timers[i]->async_wait([&recorder, i](const boost::system::error_code&) { recorder.Ran(i); });
  }
  Lateness result = recorder.Wait();
  return result;  // timers are destroyed before the loop stops
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments (optional): the number of tasks per throughput run; then, for a profiler, "profile P" or
  // "profile-asio P" runs only one throughput measurement with P posting threads.
  const int total = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (argc > 3 && std::string(argv[2]) == "profile") {
    std::printf("ours_ns_per_task=%.1f\n", OurThroughput(std::atoi(argv[3]), total));
    return 0;
  }
  if (argc > 3 && std::string(argv[2]) == "profile-asio") {
    std::printf("asio_ns_per_task=%.1f\n", AsioThroughput(std::atoi(argv[3]), total));
    return 0;
  }
  const int rounds = 5;

  struct Row {
    const char* metric;
    double ours;
    double asio;
  };
  std::vector<Row> throughput;
  for (int posters : {1, 4}) {
    double ours = 1e300;
    double asio = 1e300;
    for (int r = 0; r < rounds; ++r) {
      ours = std::min(ours, OurThroughput(posters, total));
      asio = std::min(asio, AsioThroughput(posters, total));
    }
    throughput.push_back({posters == 1 ? "post_to_run_throughput_1_poster" : "post_to_run_throughput_4_posters",
                          ours, asio});
  }

  Lateness ours = OurLateness();
  Lateness asio = AsioLateness();
  for (int r = 1; r < rounds; ++r) {
    Lateness o = OurLateness();
    Lateness a = AsioLateness();
    if (o.Percentile(0.5) < ours.Percentile(0.5)) ours = o;
    if (a.Percentile(0.5) < asio.Percentile(0.5)) asio = a;
  }

  for (const Row& row : throughput) {
    std::printf("RATIO %s %.3f ours_ns_per_task=%.1f asio_ns_per_task=%.1f tasks=%d\n", row.metric,
                row.asio / row.ours, row.ours, row.asio, total);
  }
  // Lateness never reaches 0 on either side, so the ratio stays finite.
  std::printf("RATIO delayed_task_lateness_median %.3f ours_median_us=%.1f asio_median_us=%.1f "
              "ours_p99_us=%.1f asio_p99_us=%.1f tasks=%d\n",
              asio.Percentile(0.5) / std::max(ours.Percentile(0.5), 0.001), ours.Percentile(0.5),
              asio.Percentile(0.5), ours.Percentile(0.99), asio.Percentile(0.99), kDelayedTasks);
  return 0;
}
