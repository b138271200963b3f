#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/Callback.h"
#include "base/MessageLoop.h"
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
      {{"lpadmin", "-p", "Tavex_Watched", "-L", "Another room"}, 1},  // location alone is no change
      {{"cupsdisable", "Tavex_Watched"}, 2},                          // offline
      {{"cupsenable", "Tavex_Watched"}, 3},                           // online again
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
  EXPECT_EQ(delegate.changed, 3);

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
