#ifndef SKYRELAY_PROXY_PREVIOUSACCOUNTKEEPER_H
#define SKYRELAY_PROXY_PREVIOUSACCOUNTKEEPER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "proxy/AccountJournals.h"
#include "proxy/JobJournal.h"
#include "proxy/Printer.h"
#include "proxy/ProxyOptions.h"
#include "service/CloudProxyInfo.h"

namespace base {
class MessageLoop;
}

namespace aio {

// The service went over from another account without a sign-out: the jobs that account left open
// are watched to their end and reported with its own token, by a keeper of its own, until they are
// all settled. Refusals of that account end its settling only; they never sign the account signed in
// now out (its jobs then wait for its next sign-in). Worker loop only.
class PreviousAccountKeeper : private Printer::Delegate {
 public:
  // Makes a keeper printer (no queue of its own) for the account's jobs in journal.
  using KeeperMaker =
      std::function<boost::shared_ptr<Printer>(const CloudProxyInfo&, Printer::Delegate*, JobJournal*)>;

  PreviousAccountKeeper(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options,
                        const std::shared_ptr<std::atomic<bool>>& stopping, KeeperMaker make_keeper);
  ~PreviousAccountKeeper() override;

  // The account signed in before; before Start.
  void SetAccount(const CloudProxyInfo& info) { m_account = info; }
  // Once the rows of the account signed in now are apart (accounts.Apart()): settles the jobs the
  // account before left, if any. Looks once.
  void Start(const AccountJournals& accounts, const CloudProxyInfo& current);
  void Stop();

 private:
  void DoWatch();
  // Printer::Delegate of the keeper.
  void OnEPrintSettingsChanged() override {}
  void OnPrinterShutdownNotify(Printer*, const std::string&) override {}
  void OnInvalidToken() override;
  bool IsTokenRefused() const override { return m_refused; }
  bool IsStopping() const override { return m_stopping->load(); }

  const std::atomic<base::MessageLoop*>& m_loop;
  ProxyOptions m_options;
  std::shared_ptr<std::atomic<bool>> m_stopping;
  KeeperMaker m_make_keeper;
  CloudProxyInfo m_account;
  bool m_looked = false;
  std::atomic<bool> m_refused{false};
  std::unique_ptr<JobJournal> m_journal;
  boost::shared_ptr<Printer> m_keeper;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PREVIOUSACCOUNTKEEPER_H
