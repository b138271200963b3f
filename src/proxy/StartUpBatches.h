#ifndef SKYRELAY_PROXY_STARTUPBATCHES_H
#define SKYRELAY_PROXY_STARTUPBATCHES_H

#include <atomic>
#include <deque>
#include <functional>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "proxy/Printer.h"
#include "proxy/ProxyOptions.h"

namespace base {
class MessageLoop;
}

namespace aio {

// A printer that a registration run registers takes jobs as soon as it is registered, while the run
// goes on; its heavier start-up work (the e-mail print registration, the first comparison of its
// queue with the cloud's record) follows in small batches: one batch every interval while the run
// goes on, so that the run's registrations keep their pace whatever the number of queues, and larger
// batches one after another once it has ended. Worker loop only.
class StartUpBatches {
 public:
  struct Host {
    // A registration run goes on.
    std::function<bool()> registering;
    // Signed out or stopping: the work is dropped.
    std::function<bool()> stopped;
  };

  StartUpBatches(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options, Host host);

  // printer has started (DeferStartUpWork) and waits for its heavier work.
  void Add(const boost::shared_ptr<Printer>& printer);
  // The run ended: what waits follows batch after batch.
  void RunEnded();

 private:
  void Post(bool now);
  void DoBatch(unsigned generation);

  const std::atomic<base::MessageLoop*>& m_loop;
  ProxyOptions m_options;
  Host m_host;
  std::deque<boost::weak_ptr<Printer>> m_waiting;
  // Only the latest batch posted runs.
  unsigned m_generation = 0;
  bool m_posted = false;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_STARTUPBATCHES_H
