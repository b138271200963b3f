#include "proxy/AccountJournals.h"

#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/AtomicFile.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/Utility.h"

namespace aio {

namespace {

// The file name's mark of the rows of no known account: no digest looks so.
const char kNoKnownAccount[] = "no-known-account";

// Moves the rows of from into to, but those whose ids are in keep; false (rows that moved stay in
// both, none is lost) on a failure.
bool MoveRows(JobJournal& from, JobJournal& to, const std::set<std::string>& keep = {}) {
  std::vector<JournalEntry> rows;
  for (const JournalEntry& entry : from.Entries()) {
    if (keep.count(entry.job_id) == 0) rows.push_back(entry);
  }
  for (const JournalEntry& entry : rows) {
    if (!to.Put(entry)) return false;
  }
  for (const JournalEntry& entry : rows) {
    if (!from.Remove(entry.job_id)) return false;
  }
  return true;
}

// Takes the rows of the journal at file (when there is one) into journal; adds their ids to ids.
bool TakeBack(const std::filesystem::path& file, JobJournal& journal, size_t max_entries,
              const std::shared_ptr<std::atomic<bool>>& stopping, std::set<std::string>* ids = nullptr) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return true;
  JobJournal aside(file, max_entries);
  aside.SetStopFlag(stopping);
  if (!aside.Load()) return false;
  if (ids != nullptr) {
    for (const JournalEntry& entry : aside.Entries()) ids->insert(entry.job_id);
  }
  return MoveRows(aside, journal);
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
  // The account's key, then the ids of the rows of no known account.
  std::string owner;
  std::set<std::string> unknown;
  {
    std::ifstream in(mark);
    std::getline(in, owner);
    for (std::string id; std::getline(in, id);) {
      if (!id.empty()) unknown.insert(id);
    }
  }
  if (owner.empty()) {
    for (const JournalEntry& entry : journal->Entries()) unknown.insert(entry.job_id);
  }
  if (!owner.empty() && owner != m_key && !journal->Entries().empty()) {
    JobJournal aside(FileOf(owner), m_max_entries);
    aside.SetStopFlag(m_stopping);
    if (!aside.Load() || !MoveRows(*journal, aside, unknown)) {
      SKY_LOG(error) << "The jobs of the account signed in before cannot be put aside now; they are tried again";
      return false;
    }
    SKY_LOG(info) << "The jobs of the account signed in before are kept apart for it";
  }
  if (owner != m_key && !TakeBack(FileOf(m_key), *journal, m_max_entries, m_stopping)) {
    SKY_LOG(error) << "The jobs this account left at its last sign-in cannot be taken back now; they are tried again";
    return false;
  }
  if (!TakeBack(FileOf(kNoKnownAccount), *journal, m_max_entries, m_stopping, &unknown)) {
    SKY_LOG(error) << "The jobs of no known account cannot be taken back now; they are tried again";
    return false;
  }
  std::string text = m_key + "\n";
  m_unknown.clear();
  for (const JournalEntry& entry : journal->Entries()) {
    if (unknown.count(entry.job_id) == 0) continue;
    m_unknown.insert(entry.job_id);
    text += entry.job_id + "\n";
  }
  if (!m_unknown.empty()) {
    SKY_LOG(info) << m_unknown.size() << " job(s) of no known account are reported with this account's token; "
                  << "those its cloud does not know are kept for their own account";
  }
  if ((owner != m_key || !unknown.empty()) && base::WriteFileAtomically(mark, text) != 0) {
    SKY_LOG(error) << "The account of the job journal cannot be written; it is tried again";
    return false;
  }
  m_apart = true;
  return true;
}

bool AccountJournals::PutApartIfAccountUnknown(const JournalEntry& entry, JobJournal& journal) {
  if (m_unknown.count(entry.job_id) == 0) return false;
  JobJournal aside(FileOf(kNoKnownAccount), m_max_entries);
  aside.SetStopFlag(m_stopping);
  if (!aside.Load() || !aside.Put(entry) || !aside.Flush() || !journal.Remove(entry.job_id)) {
    SKY_LOG(error) << "The job " << base::LogText(entry.job_id)
                   << " of no known account cannot be put apart now; it is kept for the next start";
    return true;
  }
  m_unknown.erase(entry.job_id);
  SKY_LOG(info) << "The cloud of this account has no job " << base::LogText(entry.job_id)
                << "; it is kept apart for the account it belongs to";
  return true;
}

}  // namespace aio
