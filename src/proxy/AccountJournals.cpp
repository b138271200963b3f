#include "proxy/AccountJournals.h"

#include <cctype>
#include <functional>
#include <sstream>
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

// Moves the rows of from with these ids into to, all or none. The journal signed in holds the live
// copy of a row (printers change it; the files apart are only ever written by moves): where to is
// it (keep_to's), a row it has already keeps its copy there, else to takes from's copy. When a row
// cannot be put, the rows this move put are taken out of to again and nothing has moved. The rows
// leave from only once all are in to; a row whose removal fails is in both, which the next move
// completes. False on any failure.
bool MoveRows(JobJournal& from, JobJournal& to, const std::vector<std::string>& ids, bool keep_to) {
  std::vector<std::string> put;
  for (const std::string& id : ids) {
    const JournalEntry* entry = from.Find(id);
    if (entry == nullptr || (keep_to && to.Find(id) != nullptr)) continue;
    const bool had = to.Find(id) != nullptr;
    if (!to.Put(*entry)) {
      // A row the failed write kept in memory goes too.
      if (!had) put.push_back(id);
      for (const std::string& undo : put) to.Remove(undo);
      return false;
    }
    put.push_back(id);
  }
  bool removed = true;
  for (const std::string& id : ids) removed = from.Remove(id) && removed;
  return removed;
}

std::vector<std::string> IdsOf(const JobJournal& journal) {
  std::vector<std::string> ids;
  for (const JournalEntry& entry : journal.Entries()) ids.push_back(entry.job_id);
  return ids;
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

std::filesystem::path AccountJournals::MarkFile() const {
  return JobJournal::FileFor(m_folder, m_proxy_id).replace_extension(".account");
}

void AccountJournals::ReadMark(std::string& owner, std::set<std::string>& unknown) const {
  std::string text;
  const std::string why = JobJournal::ReadFileBeside(MarkFile(), text);
  if (!why.empty()) {
    // Taken as lost: every row is of no known account, and none is dropped on a guess.
    SKY_LOG(error) << "The account of the job journal " << MarkFile().string() << " is not read: " << why;
    return;
  }
  std::istringstream in(text);
  std::getline(in, owner);
  for (std::string id; std::getline(in, id);) {
    if (!id.empty()) unknown.insert(id);
  }
}

bool AccountJournals::WriteMark(const std::set<std::string>& unknown) const {
  std::string text = m_key + "\n";
  for (const std::string& id : unknown) text += id + "\n";
  return base::WriteFileAtomically(MarkFile(), text) == 0;
}

std::unique_ptr<JobJournal> AccountJournals::OpenApart(const std::string& key) const {
  std::error_code error;
  if (!std::filesystem::exists(FileOf(key), error)) return nullptr;
  std::unique_ptr<JobJournal> aside(new JobJournal(FileOf(key), m_max_entries));
  aside->SetStopFlag(m_stopping);
  return aside;
}

// Every step leaves the files as the mark describes them, so that a step cut short (a full journal,
// a busy file, a kill) is completed by the next one and never files a row under another account:
// the rows of the account before leave first, under its mark; the mark then names this account and
// lists the rows of no known account before they come in; this account's rows come back, and those
// of no known account last. Each move is all or nothing.
bool AccountJournals::KeepApart(JobJournal* journal) {
  if (m_apart) {
    if (journal != nullptr) TakeBackUnknown(*journal);
    return true;
  }
  if (m_folder.empty() || journal == nullptr || !journal->Loaded()) return m_folder.empty();
  std::string owner;
  std::set<std::string> unknown;
  ReadMark(owner, unknown);
  if (owner.empty()) {
    for (const JournalEntry& entry : journal->Entries()) unknown.insert(entry.job_id);
  }
  if (!owner.empty() && owner != m_key) {
    std::vector<std::string> theirs;
    for (const JournalEntry& entry : journal->Entries()) {
      if (unknown.count(entry.job_id) == 0) theirs.push_back(entry.job_id);
    }
    if (!theirs.empty()) {
      JobJournal aside(FileOf(owner), m_max_entries);
      aside.SetStopFlag(m_stopping);
      if (!aside.Load() || !MoveRows(*journal, aside, theirs, false) || !aside.Flush()) {
        return Failed("The jobs of the account signed in before cannot be put aside now; they are tried again");
      }
      SKY_LOG(info) << "The jobs of the account signed in before are kept apart for it";
    }
  }
  // No row of the account before may stay on disk once the mark names this account.
  if (journal->HasUnsaved() && !journal->Flush()) {
    return Failed("The jobs of the account signed in before cannot be put aside now; they are tried again");
  }
  std::unique_ptr<JobJournal> none = OpenApart(kNoKnownAccount);
  if (none && !none->Load()) return Failed("The jobs of no known account cannot be read now; they are tried again");
  std::set<std::string> listed;
  for (const std::string& id : unknown) {
    if (journal->Find(id) != nullptr) listed.insert(id);
  }
  if (none) {
    for (const JournalEntry& entry : none->Entries()) listed.insert(entry.job_id);
  }
  if ((owner != m_key || listed != unknown) && !WriteMark(listed)) {
    return Failed("The account of the job journal cannot be written; it is tried again");
  }
  if (std::unique_ptr<JobJournal> own = OpenApart(m_key)) {
    if (!own->Load() || !MoveRows(*own, *journal, IdsOf(*own), true) || !own->Flush()) {
      return Failed("The jobs this account left at its last sign-in cannot be taken back now; they are tried again");
    }
  }
  // The journal holds this account's rows alone; those of no known account wait apart until they fit.
  m_apart = true;
  m_failure_logged = false;
  m_unknown.clear();
  for (const std::string& id : listed) {
    if (journal->Find(id) != nullptr) m_unknown.insert(id);
  }
  m_unknown_apart = none && !none->Entries().empty();
  TakeBackUnknown(*journal);
  if (!m_unknown.empty()) {
    SKY_LOG(info) << m_unknown.size() << " job(s) of no known account are reported with this account's token; "
                  << "those its cloud does not know are kept for their own account";
  }
  return true;
}

bool AccountJournals::TakeBackUnknown(JobJournal& journal) {
  if (!m_unknown_apart) return true;
  std::unique_ptr<JobJournal> none = OpenApart(kNoKnownAccount);
  if (none) {
    // Listed in the mark before they come in, as every row of no known account the journal holds.
    std::set<std::string> listed = m_unknown;
    if (!none->Load()) return Failed("The jobs of no known account cannot be read now; they are tried again");
    const std::vector<std::string> ids = IdsOf(*none);
    listed.insert(ids.begin(), ids.end());
    if (!WriteMark(listed)) return Failed("The account of the job journal cannot be written; it is tried again");
    if (!MoveRows(*none, journal, ids, true) || !none->Flush()) {
      return Failed("The jobs of no known account cannot be taken back now; they are tried again");
    }
    for (const std::string& id : ids) {
      if (journal.Find(id) != nullptr) m_unknown.insert(id);
    }
  }
  m_unknown_apart = false;
  m_failure_logged = false;
  return true;
}

bool AccountJournals::Failed(const char* what) {
  // Said once until it works: a full journal is not news at every try.
  if (!m_failure_logged) {
    SKY_LOG(error) << what;
  } else {
    SKY_LOG(debug) << what;
  }
  m_failure_logged = true;
  return false;
}

void AccountJournals::ClaimRowsOf(const std::function<bool(const std::string&)>& own, const JobJournal& journal) {
  if (!m_apart || m_unknown.empty()) return;
  std::set<std::string> remaining;
  for (const std::string& id : m_unknown) {
    const JournalEntry* entry = journal.Find(id);
    if (entry == nullptr || !own(entry->printer_id)) remaining.insert(id);
  }
  if (remaining.size() == m_unknown.size()) return;
  if (!WriteMark(remaining)) {
    SKY_LOG(error) << "The account of the job journal cannot be written; its jobs of no known account stay so";
    return;
  }
  SKY_LOG(info) << m_unknown.size() - remaining.size()
                << " job(s) of no known account are this account's: their printers are proven its own";
  m_unknown.swap(remaining);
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
