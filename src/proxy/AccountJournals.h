#ifndef SKYRELAY_PROXY_ACCOUNTJOURNALS_H
#define SKYRELAY_PROXY_ACCOUNTJOURNALS_H

#include <atomic>
#include <filesystem>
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
// takes them for the rows of the account signed in last.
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
  // tried again later.
  bool KeepApart(JobJournal* journal);
  // The rows were put apart (never with no folder).
  bool Apart() const { return m_apart; }
  // The cloud has no such job for the account signed in: true when the row's account is not known,
  // and the row is then moved from journal to the rows of no known account (or, while that cannot
  // be written, kept where it is for the next start).
  bool PutApartIfAccountUnknown(const JournalEntry& entry, JobJournal& journal);

 private:
  std::filesystem::path m_folder;
  std::string m_proxy_id;
  std::string m_key;
  size_t m_max_entries;
  std::shared_ptr<std::atomic<bool>> m_stopping;
  bool m_apart = false;
  // The journal's rows whose account is not known.
  std::set<std::string> m_unknown;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_ACCOUNTJOURNALS_H
