#ifndef SKYRELAY_PROXY_ACCOUNTJOURNALS_H
#define SKYRELAY_PROXY_ACCOUNTJOURNALS_H

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "proxy/JobJournal.h"
#include "proxy/ProxyOptions.h"

namespace aio {

// The journal of a proxy id holds the rows of the account signed in last, whose mark is kept beside
// it. A start for another account first moves those rows into a journal of their own account (and
// takes back its own rows put aside earlier), so that a job is only ever reported with the token of
// the account that took it.
//
// Where a row's account is not known (a journal without its mark: from before marks, or the mark
// lost), the row is reported with the token of the account signed in, the best guess; the cloud's
// answer that it has no such job then puts the row apart for the account it belongs to, in a journal
// of rows of no known account. Every later sign-in takes those rows back and tries them with its own
// token, so the job is reported once its account signs in again; no row is dropped on a guess. The
// mark lists the rows of no known account that the journal holds, so that an account change never
// takes them for the rows of the account signed in last; such a row whose printer is proven the
// account signed in's (PrinterRoster: the printers file, or lists over a while) is that account's. Rows move between the files all or nothing, and the
// mark always describes what the journal holds: a move cut short is completed by the next try (on
// the caller's back-off) and never files a row under another account.
class AccountJournals {
 public:
  // folder empty: the journal is kept in memory only, and no row is put apart.
  AccountJournals(const std::filesystem::path& folder, const std::string& proxy_id, const std::string& user_id,
                  const ProxyOptions& options, const std::shared_ptr<std::atomic<bool>>& stopping);

  // An account's mark in file names: a digest, so that its address is not written to the folder.
  static std::string KeyOf(const std::string& user_id);
  // The journal where the rows of that account wait while another one is signed in.
  std::filesystem::path FileOf(const std::string& account_key) const;

  // True once journal (null: none yet) holds the rows of this account alone; while false, it is
  // tried again later. Each call also tries to take back the rows of no known account that wait
  // apart (they come in once the journal has room for them all).
  bool KeepApart(JobJournal* journal);
  // Rows of no known account still wait apart: KeepApart should be called again later.
  bool RowsWaitApart() const { return m_unknown_apart; }
  // The rows were put apart (never with no folder).
  bool Apart() const { return m_apart; }
  // The rows of no known account whose printer is proven the account signed in's (own answers) are
  // that account's from now on; while the mark cannot say so, they stay as they were.
  void ClaimRowsOf(const std::function<bool(const std::string&)>& own, const JobJournal& journal);
  // The cloud has no such job for the account signed in: true when the row's account is not known,
  // and the row is then moved from journal to the rows of no known account (or, while that cannot
  // be written, kept where it is for the next start).
  bool PutApartIfAccountUnknown(const JournalEntry& entry, JobJournal& journal);

 private:
  // The mark beside the journal: the key of the account whose rows it holds, then the ids of its
  // rows of no known account. Read as every kept file is; one that cannot be read counts as lost.
  std::filesystem::path MarkFile() const;
  void ReadMark(std::string& owner, std::set<std::string>& unknown) const;
  bool WriteMark(const std::set<std::string>& unknown) const;
  // The journal kept apart under key, not loaded; null when there is none.
  std::unique_ptr<JobJournal> OpenApart(const std::string& key) const;
  bool TakeBackUnknown(JobJournal& journal);
  // Logs why a step failed (once until one succeeds); false.
  bool Failed(const char* what);

  std::filesystem::path m_folder;
  std::string m_proxy_id;
  std::string m_key;
  size_t m_max_entries;
  std::shared_ptr<std::atomic<bool>> m_stopping;
  bool m_apart = false;
  // Rows of no known account wait apart for room in the journal.
  bool m_unknown_apart = false;
  bool m_failure_logged = false;
  // The journal's rows whose account is not known.
  std::set<std::string> m_unknown;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_ACCOUNTJOURNALS_H
