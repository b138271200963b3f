/*
 * Keeps a JSON map from cloud printer id to the printer's queue name, e-mail print delete key,
 * account, leaving flag and missing run. Load reads it once, and each save rewrites it whole.
 * Changes go through SaveSoon, which posts one write to the worker loop; Registered writes at once
 * without a sync, and a delayed task follows up while that sync is pending. Entries marked leaving
 * are e-mail print registrations still to be removed: DoRetryLeaves asks the service to delete
 * them on a back-off and drops each one it no longer has. A file that cannot be read is moved
 * aside, or left untouched if it cannot be moved.
 */
#include "proxy/PrintersFile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "base/AtomicFile.h"
#include "base/Callback.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "proxy/JobJournal.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"

namespace aio {

namespace {

// How soon a file written at a registration is synced to disk.
constexpr int kSyncDelayMs = 1000;

}  // namespace

PrintersFile::PrintersFile(const std::atomic<base::MessageLoop*>& loop, const ProxyOptions& options,
                           const std::filesystem::path& file, const std::string& account_key, Host host)
    : m_loop(loop),
      m_options(options),
      m_file(file),
      m_account(account_key),
      m_host(std::move(host)),
      m_leave_backoff(options.registration_retry_delay_ms, options.registration_retry_max_delay_ms) {}

void PrintersFile::Load() {
  if (m_file.empty()) return;
  std::string text;
  const std::string why = JobJournal::ReadFileBeside(m_file, text);
  // A non-empty answer is the reason the read failed; the file is then set aside rather than
  // overwritten by the next save.
  if (!why.empty()) {
    SetAside("is not read: " + why);
    return;
  }
  if (text.empty()) return;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    SetAside("cannot be read: " + (errors.empty() ? std::string("it holds no object") : errors));
    return;
  }
  for (const std::string& id : root.getMemberNames()) {
    const Json::Value& entry = root[id];
    // An entry without a string name and delete key is skipped, and the rest of the file still
    // loads.
    if (!entry.isObject() || !entry["delete_key"].isString() || !entry["name"].isString()) continue;
    Entry keys;
    keys.name = entry["name"].isString() ? entry["name"].asString() : std::string();
    keys.delete_key = entry["delete_key"].asString();
    keys.leaving = entry["leaving"].isBool() && entry["leaving"].asBool();
    keys.account = entry["account"].isString() ? entry["account"].asString() : std::string();
    // A missing run is taken only when both its count and its start are present; a negative count
    // reads as 0.
    if (entry["missing_lists"].isInt() && entry["missing_since_ms"].isInt64()) {
      keys.missing.lists = std::max(0, entry["missing_lists"].asInt());
      keys.missing.since_ms = entry["missing_since_ms"].asInt64();
    }
    m_entries[id] = keys;
  }
}

void PrintersFile::SetAside(const std::string& why) {
  std::filesystem::path aside;
  const int error = JobJournal::SetAsideFile(m_file, "unreadable", aside);
  if (error != 0) {
    // A file that was neither read nor moved would lose its entries if rewritten, so m_keep_file
    // makes every later Save return before writing.
    m_keep_file = true;
    SKY_LOG(error) << "The file of e-mail print keys " << m_file.string() << " " << why
                   << "; it cannot be moved aside (" << std::strerror(error) << ") and is kept, never written";
    return;
  }
  SKY_LOG(error) << "The file of e-mail print keys " << m_file.string() << " " << why << "; it was moved to "
                 << aside.string();
}

void PrintersFile::Flush() {
  if (m_save_posted || m_sync_pending) Save();
}

void PrintersFile::SaveSoon() {
  if (m_file.empty() || m_save_posted) return;
  m_save_posted = true;
  m_loop.load()->PostTask(base::Callback([this]() {
    // Save may have run in between, from Registered or Flush, and cleared the flag; this task then
    // writes nothing.
    if (m_save_posted) Save();
  }));
}

void PrintersFile::Save(bool durable) {
  m_save_posted = false;
  if (m_file.empty() || m_keep_file) return;
  // A write without a sync arranges one later Save, kSyncDelayMs on, that runs only if the sync is
  // still pending; writes in between post no further task.
  if (!durable && !m_sync_posted) {
    m_sync_posted = true;
    m_loop.load()->PostDelayedTask(base::Callback([this]() {
                                     m_sync_posted = false;
                                     if (m_sync_pending) Save();
                                   }),
                                   kSyncDelayMs);
  }
  Json::Value root(Json::objectValue);
  for (const auto& entry : m_entries) {
    Json::Value keys(Json::objectValue);
    keys["name"] = entry.second.name;
    keys["delete_key"] = entry.second.delete_key;
    keys["leaving"] = entry.second.leaving;
    if (!entry.second.account.empty()) keys["account"] = entry.second.account;
    // A run of zero lists is left out, so a cleared missing run disappears from the file.
    if (entry.second.missing.lists > 0) {
      keys["missing_lists"] = entry.second.missing.lists;
      keys["missing_since_ms"] = Json::Int64(entry.second.missing.since_ms);
    }
    root[entry.first] = keys;
  }
  if (const int error = base::WriteFileAtomically(m_file, Json::FastWriter().write(root), durable)) {
    SKY_LOG(error) << "The file of e-mail print keys " << m_file.string() << " cannot be written (errno " << error
                   << ")";
    return;
  }
  // A durable write settles any earlier write still waiting for its sync; a failed write leaves
  // the flag as it was.
  m_sync_pending = !durable;
}

std::string PrintersFile::QueueOf(const std::string& printer_id) const {
  const auto kept = m_entries.find(printer_id);
  return kept == m_entries.end() ? std::string() : kept->second.name;
}

std::vector<std::pair<std::string, std::string>> PrintersFile::Kept() const {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& entry : m_entries) {
    // Leaving entries and those of other accounts stay in the file but are not handed back as
    // queues to serve.
    if (!entry.second.leaving && entry.second.account == m_account && !entry.second.name.empty()) {
      kept.emplace_back(entry.first, entry.second.name);
    }
  }
  return kept;
}

void PrintersFile::Registered(const EPrintLeave& keys) {
  KeyKnown(keys);
  // Not left to a task of its own: a kill right after the answer must not lose the printer's id. A
  // run registers a printer per task; the sync to disk follows once for many of them.
  if (m_save_posted) Save(false);
}

void PrintersFile::KeyKnown(const EPrintLeave& keys) {
  if (keys.printer_id.empty() || keys.name.empty()) return;
  auto known = m_entries.find(keys.printer_id);
  if (known != m_entries.end() && known->second.delete_key == keys.delete_key && known->second.name == keys.name &&
      known->second.account == m_account) {
    return;
  }
  Entry& entry = m_entries[keys.printer_id];
  entry.name = keys.name;
  entry.delete_key = keys.delete_key;
  // The entry is tagged with the account signed in, whatever account it had before.
  entry.account = m_account;
  SaveSoon();
}

std::string PrintersFile::DeleteKeyOf(const std::string& printer_id) const {
  auto known = m_entries.find(printer_id);
  return known == m_entries.end() ? std::string() : known->second.delete_key;
}

void PrintersFile::Left(const std::string& printer_id) {
  if (m_entries.erase(printer_id) > 0) SaveSoon();
}

void PrintersFile::DeleteFailed(const EPrintLeave& leave) {
  if (leave.printer_id.empty() || leave.delete_key.empty()) return;
  Entry& entry = m_entries[leave.printer_id];
  // A failure already recorded with this key writes nothing; the retry is still asked for, and
  // ScheduleLeaves ignores it while one is posted.
  if (!entry.leaving || entry.delete_key != leave.delete_key) {
    entry.name = leave.name;
    entry.delete_key = leave.delete_key;
    entry.leaving = true;
    if (entry.account.empty()) entry.account = m_account;
    SaveSoon();
  }
  ScheduleLeaves();
}

void PrintersFile::ResumeLeaves() {
  // One leaving entry is enough to schedule a retry, because DoRetryLeaves walks all of them.
  for (const auto& entry : m_entries) {
    if (entry.second.leaving) {
      ScheduleLeaves();
      return;
    }
  }
}

PrintersFile::Owner PrintersFile::OwnerOf(const std::string& printer_id) const {
  const auto entry = m_entries.find(printer_id);
  // A leaving entry no longer names a served printer, so it counts as nobody's.
  if (entry == m_entries.end() || entry->second.leaving) return Owner::kNone;
  if (entry->second.account.empty()) return Owner::kUntagged;
  return entry->second.account == m_account ? Owner::kThis : Owner::kOther;
}

void PrintersFile::Proven(const std::string& printer_id) {
  const auto entry = m_entries.find(printer_id);
  // Only an untagged entry is claimed; an entry tagged for any account keeps its tag.
  if (entry == m_entries.end() || !entry->second.account.empty()) return;
  entry->second.account = m_account;
  SaveSoon();
}

bool PrintersFile::MissingOf(const std::string& printer_id, ListRun& run) const {
  const auto entry = m_entries.find(printer_id);
  // Returning false leaves run untouched, and the caller keeps the count itself.
  if (entry == m_entries.end()) return false;
  run = entry->second.missing;
  return true;
}

bool PrintersFile::SetMissing(const std::string& printer_id, const ListRun& run) {
  const auto entry = m_entries.find(printer_id);
  if (entry == m_entries.end()) return false;
  if (entry->second.missing.lists != run.lists || entry->second.missing.since_ms != run.since_ms) {
    entry->second.missing = run;
    SaveSoon();
  }
  return true;
}

void PrintersFile::Gone(const std::string& printer_id) {
  const auto entry = m_entries.find(printer_id);
  // A leaving entry stays until the e-mail print service has forgotten it.
  if (entry == m_entries.end() || entry->second.leaving) return;
  m_entries.erase(entry);
  SaveSoon();
}

void PrintersFile::ScheduleLeaves() {
  // Only one retry is pending at a time. None is posted while signed out or stopping; the entries
  // then wait in the file for a later ResumeLeaves or DeleteFailed.
  if (m_leave_posted || m_host.signed_out() || m_host.stopping()) return;
  m_leave_posted = true;
  const int delay_ms = m_leave_backoff.Take();
  SKY_LOG(warning) << "E-mail print registrations are removed again in " << delay_ms << " ms";
  m_loop.load()->PostDelayedTask(base::Callback([this]() { DoRetryLeaves(); }), delay_ms);
}

void PrintersFile::DoRetryLeaves() {
  base::LogTraceFunction trace_scope("DoRetryEPrintLeaves", -1, "");
  m_leave_posted = false;
  const std::string url = m_options.eprint_service_url ? m_options.eprint_service_url() : std::string();
  bool left = false;
  bool pending = false;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (!it->second.leaving) {
      ++it;
      continue;
    }
    bool refused = false;
    // A refused delete drops the entry just as a successful one does, so it is not tried again.
    // While stopping, or with no service address, every leaving entry stays pending.
    if (!m_host.stopping() && !url.empty() &&
        (ServiceProxy::GetInstance().DeletePrinterFromEmailPrint(url, it->first, it->second.delete_key, &refused) ==
             SERVICE_OK ||
         refused)) {
      SKY_LOG(info) << "Printer " << base::LogText(it->second.name)
                    << " is no longer registered with the e-mail print service";
      it = m_entries.erase(it);
      left = true;
      continue;
    }
    pending = true;
    ++it;
  }
  if (left) SaveSoon();
  // With nothing pending, the back-off starts over for the next failure.
  if (!pending) {
    m_leave_backoff.Reset();
    return;
  }
  ScheduleLeaves();
}

}  // namespace aio
