#include "proxy/AccountJournals.h"

#include <cctype>
#include <fstream>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/Logger.h"
#include "base/Utility.h"

namespace aio {

namespace {

// Moves every row of from into to; false (rows that moved stay in both, none is lost) on a failure.
bool MoveRows(JobJournal& from, JobJournal& to) {
  for (const JournalEntry& entry : from.Entries()) {
    if (!to.Put(entry)) return false;
  }
  for (const JournalEntry& entry : from.Entries()) {
    if (!from.Remove(entry.job_id)) return false;
  }
  return true;
}

}  // namespace

AccountJournals::AccountJournals(const std::filesystem::path& folder, const std::string& proxy_id,
                                 const std::string& user_id, const ProxyOptions& options,
                                 const std::shared_ptr<std::atomic<bool>>& stopping)
    : m_folder(folder),
      m_proxy_id(proxy_id),
      m_key(KeyOf(user_id)),
      m_max_entries(options.journal_max_entries),
      m_stopping(stopping) {}

std::string AccountJournals::KeyOf(const std::string& user_id) {
  std::string lower(user_id);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base::Utility::Md5Generate(lower);
}

std::filesystem::path AccountJournals::FileOf(const std::string& account_key) const {
  return JobJournal::FileFor(m_folder, m_proxy_id + "-" + account_key);
}

bool AccountJournals::KeepApart(JobJournal* journal) {
  if (m_apart) return true;
  if (m_folder.empty() || journal == nullptr || !journal->Loaded()) return m_folder.empty();
  const std::filesystem::path main = JobJournal::FileFor(m_folder, m_proxy_id);
  const std::filesystem::path mark = std::filesystem::path(main).replace_extension(".account");
  std::string owner;
  {
    std::ifstream in(mark);
    std::getline(in, owner);
  }
  if (!owner.empty() && owner != m_key && !journal->Entries().empty()) {
    JobJournal aside(FileOf(owner), m_max_entries);
    aside.SetStopFlag(m_stopping);
    if (!aside.Load() || !MoveRows(*journal, aside)) {
      SKY_LOG(error) << "The jobs of the account signed in before cannot be put aside now; they are tried again";
      return false;
    }
    SKY_LOG(info) << "The jobs of the account signed in before are kept apart for it";
  }
  if (owner != m_key) {
    const std::filesystem::path mine_aside = FileOf(m_key);
    std::error_code error;
    if (std::filesystem::exists(mine_aside, error)) {
      JobJournal aside(mine_aside, m_max_entries);
      aside.SetStopFlag(m_stopping);
      if (!aside.Load() || !MoveRows(aside, *journal)) {
        SKY_LOG(error) << "The jobs this account left at its last sign-in cannot be taken back now; they are "
                          "tried again";
        return false;
      }
    }
    if (base::WriteFileAtomically(mark, m_key + "\n") != 0) {
      SKY_LOG(error) << "The account of the job journal cannot be written; it is tried again";
      return false;
    }
  }
  m_apart = true;
  return true;
}

}  // namespace aio
