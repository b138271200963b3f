/*
 * Settles the jobs an earlier account left open. Start opens that account's journal file, makes a
 * keeper printer through the given maker, and has its road take over every printer id in the
 * journal. DoWatch then looks at the keeper's jobs every kept_jobs_watch_ms until none is
 * unsettled or the token was refused. Stop ends the keeper and flushes the journal.
 */
#include "proxy/PreviousAccountKeeper.h"

#include <set>
#include <system_error>
#include <utility>

#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"

namespace aio {

PreviousAccountKeeper::PreviousAccountKeeper(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options,
                                             const std::shared_ptr<std::atomic<bool>>& stopping,
                                             KeeperMaker make_keeper)
    : m_loop(loop), m_options(options), m_stopping(stopping), m_make_keeper(std::move(make_keeper)) {}

PreviousAccountKeeper::~PreviousAccountKeeper() { Stop(); }

void PreviousAccountKeeper::OnInvalidToken() {
  // The exchange makes the warning appear once, however many refusals come.
  if (!m_refused.exchange(true)) {
    SKY_LOG(warning) << "The account signed in before refuses its token; its jobs wait for its next sign-in";
  }
}

void PreviousAccountKeeper::Start(const AccountJournals& accounts, const CloudProxyInfo& current) {
  // When the accounts are not yet apart, m_looked stays false, so a later call can still look.
  if (m_looked || !m_account.IsValid() ||
      AccountJournals::KeyOf(m_account.user_id) == AccountJournals::KeyOf(current.user_id) || !accounts.Apart()) {
    return;
  }
  // Set before the file checks, so a missing or empty journal is never looked for again.
  m_looked = true;
  const std::filesystem::path file = accounts.FileOf(AccountJournals::KeyOf(m_account.user_id));
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return;
  m_journal.reset(new JobJournal(file, m_options.journal_max_entries));
  m_journal->SetStopFlag(m_stopping);
  if (!m_journal->Load() || m_journal->Entries().empty()) {
    m_journal.reset();
    return;
  }
  m_keeper = m_make_keeper(m_account, this, m_journal.get());
  std::set<std::string> printers;
  // The set gives each printer id once, so TakeOver runs once per printer.
  for (const JournalEntry& entry : m_journal->Entries()) printers.insert(entry.printer_id);
  for (const std::string& printer_id : printers) m_keeper->Road().TakeOver(printer_id);
  SKY_LOG(info) << "The jobs left open by the account signed in before are settled with its own token";
  m_loop.load()->PostDelayedTask(base::Callback([this]() { DoWatch(); }), m_options.kept_jobs_watch_ms);
}

void PreviousAccountKeeper::DoWatch() {
  if (!m_keeper || IsStopping()) return;
  m_keeper->Road().WatchJobs();
  // A refusal also ends the watch; the jobs still open stay in the journal that Stop flushes.
  if (!m_keeper->HasUnsettledJobs() || m_refused) {
    if (!m_refused) SKY_LOG(info) << "The jobs of the account signed in before are settled";
    Stop();
    return;
  }
  m_loop.load()->PostDelayedTask(base::Callback([this]() { DoWatch(); }), m_options.kept_jobs_watch_ms);
}

void PreviousAccountKeeper::Stop() {
  // The keeper is stopped before its journal is flushed and freed, since the maker was given the
  // journal's raw pointer.
  if (m_keeper) m_keeper->Stop();
  m_keeper.reset();
  if (m_journal) m_journal->Flush();
  m_journal.reset();
}

}  // namespace aio
