#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Callback.h"
#include "base/MessageLoop.h"
#include "printing/PrintBackendCUPS.h"
#include "printing/PrintSystemCUPS.h"
#include "printing/PrintWatchersCUPS.h"
#include "printing/support/PrivateCups.h"

using aio::PrintSystem;
using aio::PrintSystemCUPS;
using testsupport::PrivateCups;

namespace {

struct ServerDelegate : PrintSystem::PrintServerWatcher::Delegate {
  void OnPrinterAdded() override { ++added; }
  int added = 0;
};

struct PrinterDelegate : PrintSystem::PrinterWatcher::Delegate {
  void OnPrinterChanged() override { ++changed; }
  void OnPrinterDeleted() override {
    ++deleted;
    if (on_deleted) on_deleted();
  }
  void OnJobChanged() override {
    ++jobs;
    if (on_job) on_job();
  }
  int changed = 0, deleted = 0, jobs = 0;
  std::function<void()> on_job, on_deleted;
};

// The real CUPS backend, counting what it is asked.
struct CountingBackend : aio::PrintBackendCUPS {
  bool EnumeratePrinters(std::vector<aio::PrinterBasicInfo>& printers) override {
    ++enumerations;
    return PrintBackendCUPS::EnumeratePrinters(printers);
  }
  bool GetPrinterCapsAndDefaults(const std::string& name, aio::PrinterCapsAndDefaults& caps) override {
    ++ppd_fetches;
    return PrintBackendCUPS::GetPrinterCapsAndDefaults(name, caps);
  }
  bool GetPrinterState(const std::string& name, aio::PrinterState& state) override {
    ++single_looks;
    return PrintBackendCUPS::GetPrinterState(name, state);
  }
  bool GetPrinterStates(std::map<std::string, aio::PrinterState>& states) override {
    ++listings;
    return PrintBackendCUPS::GetPrinterStates(states);
  }
  int enumerations = 0, ppd_fetches = 0, single_looks = 0, listings = 0;
};

// CUPS keeps change times in seconds, so a watcher trusts them only once the server's clock has
// moved past them; waits (bounded) until that holds for the queue.
bool WaitUntilSettled(const std::string& queue) {
  aio::PrintBackendCUPS backend;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    aio::PrinterState state;
    if (backend.GetPrinterState(queue, state) && state.exists &&
        state.server_time > std::max(state.config_change_time, state.state_change_time) + 1) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

class PrintWatchersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups = new PrivateCups(); }
  static void TearDownTestSuite() { delete cups; }
  static PrivateCups* cups;
};

PrivateCups* PrintWatchersTest::cups = nullptr;

// Checks driven one by one (no loop runs, so nothing is scheduled).
TEST_F(PrintWatchersTest, PrinterSetChangesAreSeenOnceAndAFailedRefreshIsNoChange) {
  PrintSystemCUPS system;
  ASSERT_TRUE(system.Init());
  std::unique_ptr<PrintSystem::PrintServerWatcher> watcher(system.CreatePrintServerWatcher());
  ServerDelegate delegate;
  ASSERT_TRUE(watcher->StartWatching(&delegate));
  auto* cups_watcher = static_cast<aio::PrintServerWatcherCUPS*>(watcher.get());

  cups_watcher->CheckForUpdates();
  EXPECT_EQ(delegate.added, 0);
  cups->AddQueue("Tavex_Added", {"Tavex", "AiO 2"});
  cups->AddQueue("Acme_Added", {"Acme", "Laser 2"});
  cups_watcher->CheckForUpdates();  // the cache has not been refreshed yet
  EXPECT_EQ(delegate.added, 0);
  system.UpdatePrinters();
  cups_watcher->CheckForUpdates();
  cups_watcher->CheckForUpdates();
  EXPECT_EQ(delegate.added, 1);

  cups->Stop();
  system.UpdatePrinters();
  cups_watcher->CheckForUpdates();
  EXPECT_EQ(delegate.added, 1);
  cups->Restart();

  ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Tavex_Added"}), 0);
  ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Acme_Added"}), 0);
  system.UpdatePrinters();
  cups_watcher->CheckForUpdates();
  EXPECT_EQ(delegate.added, 2);
  EXPECT_TRUE(watcher->StopWatching());
  cups->AddQueue("Tavex_Late", {"Tavex", "AiO 2"});
  system.UpdatePrinters();
  cups_watcher->CheckForUpdates();
  EXPECT_EQ(delegate.added, 2);
  ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Tavex_Late"}), 0);
}

TEST_F(PrintWatchersTest, SettingsChangesAndDeletion) {
  cups->AddQueue("Tavex_Watched", {"Tavex", "AiO 2"});
  PrintSystemCUPS system;
  ASSERT_TRUE(system.Init());
  std::unique_ptr<PrintSystem::PrinterWatcher> watcher(system.CreatePrinterWatcher("Tavex_Watched"));
  PrinterDelegate delegate;
  ASSERT_TRUE(watcher->StartWatching(&delegate));
  auto* cups_watcher = static_cast<aio::PrinterWatcherCUPS*>(watcher.get());
  aio::PrinterBasicInfo info;
  EXPECT_TRUE(watcher->GetCurrentPrinterInfo(info));
  EXPECT_EQ(info.printer_name, "Tavex_Watched");

  cups_watcher->PrinterUpdate();
  EXPECT_EQ(delegate.changed, 0);

  struct Step {
    std::initializer_list<std::string> command;
    int changed_after;
  } steps[] = {
      {{"lpadmin", "-p", "Tavex_Watched", "-D", "A new description"}, 1},
      {{"lpadmin", "-p", "Tavex_Watched", "-L", "Another room"}, 2},  // the location is sent as a tag
      {{"cupsdisable", "Tavex_Watched"}, 3},                          // offline
      {{"cupsenable", "Tavex_Watched"}, 4},                           // online again
  };
  for (const Step& step : steps) {
    ASSERT_EQ(cups->Tool(step.command), 0);
    system.UpdatePrinters();
    cups_watcher->PrinterUpdate();
    EXPECT_EQ(delegate.changed, step.changed_after) << *step.command.begin();
  }

  // CUPS unreachable: neither a deletion nor a change.
  cups->Stop();
  system.UpdatePrinters();
  cups_watcher->PrinterUpdate();
  cups->Restart();
  cups_watcher->PrinterUpdate();  // the last refresh failed, so existence is not asked
  EXPECT_EQ(delegate.deleted, 0);
  EXPECT_EQ(delegate.changed, 4);

  ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Tavex_Watched"}), 0);
  system.UpdatePrinters();
  cups_watcher->PrinterUpdate();
  EXPECT_EQ(delegate.deleted, 1);
}

// The sequences on a running loop with millisecond periods.
TEST_F(PrintWatchersTest, SequencesOnTheLoopEndWithStopAndDeletion) {
  cups->AddQueue("Tavex_Going", {"Tavex", "AiO 2"});
  base::MessageLoop loop;
  aio::CupsPeriods periods;
  periods.printer_list_refresh_ms = 5;
  periods.print_server_poll_ms = 5;
  periods.job_status_poll_ms = 2;
  periods.printer_first_check_ms = 1;
  periods.printer_poll_ms = 5;
  PrintSystemCUPS system(aio::PrintBackend::CreateInstance(), periods);
  ASSERT_TRUE(system.Init());

  std::unique_ptr<PrintSystem::PrintServerWatcher> server(system.CreatePrintServerWatcher());
  ServerDelegate server_delegate;
  server->StartWatching(&server_delegate);

  // A watcher deleted while its tasks are pending: they must not touch it.
  PrinterDelegate forgotten;
  std::unique_ptr<PrintSystem::PrinterWatcher> doomed(system.CreatePrinterWatcher("Tavex_AiO_500"));
  doomed->StartWatching(&forgotten);
  doomed.reset();

  // A second watcher of the same printer deletes itself from inside its deletion call.
  PrinterDelegate self_deleting;
  std::unique_ptr<PrintSystem::PrinterWatcher> second(system.CreatePrinterWatcher("Tavex_Going"));
  self_deleting.on_deleted = [&] { second.reset(); };
  second->StartWatching(&self_deleting);

  std::unique_ptr<PrintSystem::PrinterWatcher> watcher(system.CreatePrinterWatcher("Tavex_Going"));
  PrinterDelegate delegate;
  int jobs_at_stop = -1;
  bool timed_out = false;
  delegate.on_job = [&] {
    if (delegate.jobs == 3) {
      ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Tavex_Going"}), 0);
    }
    // Well after the deletion (and several printer-list checks), stop from inside the callback.
    if (delegate.deleted == 1 && server_delegate.added >= 1 && jobs_at_stop < 0 && delegate.jobs >= 40) {
      watcher->StopWatching();
      jobs_at_stop = delegate.jobs;
      server->StopWatching();
      loop.PostDelayedTask(base::Callback([&loop] { loop.QuitNow(); }), 40);
    }
  };
  watcher->StartWatching(&delegate);
  loop.PostDelayedTask(base::Callback([&] {
                         timed_out = true;
                         loop.QuitNow();
                       }),
                       20000);
  loop.Run();

  ASSERT_FALSE(timed_out);
  EXPECT_EQ(delegate.deleted, 1);
  EXPECT_EQ(server_delegate.added, 1);
  EXPECT_EQ(delegate.jobs, jobs_at_stop);  // nothing after StopWatching
  EXPECT_EQ(forgotten.jobs + forgotten.changed + forgotten.deleted, 0);
  EXPECT_EQ(self_deleting.deleted, 1);
  EXPECT_EQ(second, nullptr);
}

// The settings digest is made again only when CUPS says the queue may have changed: an unchanged
// queue costs no PPD download, an option changed with lpadmin is still seen.
TEST_F(PrintWatchersTest, UnchangedQueueCostsNoPpdFetchAndAChangedOneIsSeen) {
  cups->AddQueue("Tavex_Quiet", {"Tavex", "AiO 2"});
  ASSERT_TRUE(WaitUntilSettled("Tavex_Quiet"));
  auto* backend = new CountingBackend();
  PrintSystemCUPS system(backend, aio::CupsPeriods());
  ASSERT_TRUE(system.Init());
  std::unique_ptr<PrintSystem::PrinterWatcher> watcher(system.CreatePrinterWatcher("Tavex_Quiet"));
  PrinterDelegate delegate;
  ASSERT_TRUE(watcher->StartWatching(&delegate));
  auto* cups_watcher = static_cast<aio::PrinterWatcherCUPS*>(watcher.get());
  EXPECT_EQ(backend->ppd_fetches, 1);

  for (int i = 0; i < 3; ++i) {
    system.UpdatePrinters();
    cups_watcher->PrinterUpdate();
  }
  EXPECT_EQ(backend->ppd_fetches, 1);
  EXPECT_EQ(delegate.changed, 0);
  // The cache was refreshed from a short listing; nothing had changed, so nothing was enumerated.
  EXPECT_EQ(backend->enumerations, 1);

  // A new default in the PPD: only the PPD holds it.
  ASSERT_EQ(cups->Tool({"lpadmin", "-p", "Tavex_Quiet", "-o", "PageSize=A4"}), 0);
  system.UpdatePrinters();
  cups_watcher->PrinterUpdate();
  EXPECT_EQ(delegate.changed, 1);
  ASSERT_TRUE(WaitUntilSettled("Tavex_Quiet"));
  cups_watcher->PrinterUpdate();  // makes the digest once more, now under settled times
  const int fetches = backend->ppd_fetches;
  cups_watcher->PrinterUpdate();
  cups_watcher->PrinterUpdate();
  EXPECT_EQ(backend->ppd_fetches, fetches);
  EXPECT_EQ(delegate.changed, 1);
  EXPECT_EQ(backend->enumerations, 2);  // the change moved CUPS's times: enumerated again
  ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Tavex_Quiet"}), 0);
}

// On a loop, the checks of every watcher share the timers: the job checks of all printers run in one
// task, and each pass of printer checks lists CUPS once for all of them.
TEST_F(PrintWatchersTest, WatchersShareOneTimerAndOneListingPerPass) {
  const std::vector<std::string> queues = {"Tavex_AiO_500", "Tavex_AiO_700", "Tavex_Stopped"};
  for (const std::string& queue : queues) ASSERT_TRUE(WaitUntilSettled(queue));
  base::MessageLoop loop;
  aio::CupsPeriods periods;
  periods.job_status_poll_ms = 3;
  periods.printer_first_check_ms = 1;
  periods.printer_poll_ms = 5;
  auto* backend = new CountingBackend();
  PrintSystemCUPS system(backend, periods);
  ASSERT_TRUE(system.Init());

  // Each job check records its printer, then posts a marker that runs after the current task.
  std::vector<std::string> order;
  std::vector<std::unique_ptr<PrintSystem::PrinterWatcher>> watchers;
  std::vector<std::unique_ptr<PrinterDelegate>> delegates;
  for (const std::string& queue : queues) {
    delegates.push_back(std::make_unique<PrinterDelegate>());
    delegates.back()->on_job = [&order, &loop, &backend, queue] {
      order.push_back(queue);
      loop.PostTask(base::Callback([&order, &loop, &backend] {
        order.push_back("|");
        // Four passes of job checks and two listings, however long the machine takes over them.
        if (order.size() >= 24 && backend->listings >= 2) loop.QuitNow();
      }));
    };
    watchers.emplace_back(system.CreatePrinterWatcher(queue));
    watchers.back()->StartWatching(delegates.back().get());
  }
  const int looks_at_start = backend->single_looks;
  const int fetches_at_start = backend->ppd_fetches;
  bool timed_out = false;
  loop.PostDelayedTask(base::Callback([&] {
                         timed_out = true;
                         loop.QuitNow();
                       }),
                       60000);
  loop.Run();

  ASSERT_FALSE(timed_out) << order.size() << " checks, " << backend->listings << " listings";
  for (size_t i = 0; i + 5 < order.size(); i += 6) {
    EXPECT_EQ(std::vector<std::string>(order.begin() + i, order.begin() + i + 6),
              (std::vector<std::string>{queues[0], queues[1], queues[2], "|", "|", "|"}));
  }
  EXPECT_GE(backend->listings, 2);
  EXPECT_EQ(backend->single_looks, looks_at_start);
  EXPECT_EQ(backend->ppd_fetches, fetches_at_start);
  for (const auto& delegate : delegates) EXPECT_EQ(delegate->changed + delegate->deleted, 0);
}

// The cache is refreshed from a short listing and enumerated only when it moved: no change of the
// record may slip through, a new default printer (which moves no change time) included.
TEST_F(PrintWatchersTest, RefreshWithoutEnumerationMissesNoChange) {
  cups->AddQueue("Tavex_Skip", {"Tavex", "AiO 2"});
  auto* backend = new CountingBackend();
  PrintSystemCUPS system(backend, aio::CupsPeriods());
  ASSERT_TRUE(system.Init());
  struct Step {
    std::initializer_list<std::string> command;
    std::function<bool(const aio::PrinterBasicInfo&)> seen;
  } steps[] = {
      {{"lpadmin", "-p", "Tavex_Skip", "-D", "Moved"}, [](const aio::PrinterBasicInfo& i) { return i.printer_description == "Moved"; }},
      {{"cupsdisable", "Tavex_Skip"}, [](const aio::PrinterBasicInfo& i) { return i.printer_status == 1; }},
      // Only the listing's type bits tell; the enumeration must run again.
      {{"lpadmin", "-d", "Tavex_Skip"}, [](const aio::PrinterBasicInfo&) { return true; }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(WaitUntilSettled("Tavex_Skip"));
    system.UpdatePrinters();
    const int enumerations = backend->enumerations;
    system.UpdatePrinters();  // nothing moved: the listing stands for the enumeration
    EXPECT_EQ(backend->enumerations, enumerations);
    ASSERT_EQ(cups->Tool(step.command), 0);
    system.UpdatePrinters();
    EXPECT_EQ(backend->enumerations, enumerations + 1) << *(step.command.begin() + 1);
    aio::PrinterBasicInfo info;
    ASSERT_TRUE(system.GetPrinterInfo("Tavex_Skip", info));
    EXPECT_TRUE(step.seen(info)) << *(step.command.begin() + 1);
  }
  ASSERT_EQ(cups->Tool({"lpadmin", "-d", "Tavex_AiO_500"}), 0);
  ASSERT_EQ(cups->Tool({"lpadmin", "-x", "Tavex_Skip"}), 0);
}
