#ifndef SKYRELAY_PROXY_ACCOUNTJOURNALS_H
#define SKYRELAY_PROXY_ACCOUNTJOURNALS_H

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "proxy/JobJournal.h"
#include "proxy/ProxyOptions.h"

namespace aio {

// The journal of a proxy id holds the rows of the account signed in last, whose mark is kept beside
// it. A start for another account first moves those rows into a journal of their own account (and
// takes back its own rows put aside earlier), so that a job is only ever reported with the token of
// the account that took it. A journal without a mark (from before marks) is the signed-in account's.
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

 private:
  std::filesystem::path m_folder;
  std::string m_proxy_id;
  std::string m_key;
  size_t m_max_entries;
  std::shared_ptr<std::atomic<bool>> m_stopping;
  bool m_apart = false;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_ACCOUNTJOURNALS_H
