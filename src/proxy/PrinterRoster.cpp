/*
 * Counts, per printer id, the list answers in a row that held it and those in a row that lacked
 * it, and turns these counts into the standing the backend acts on: own, another account's,
 * retired or deletable. Listed must run for each answer before MissingTooLong is asked about
 * served printers, since MissingTooLong reads the set Listed left. Ids are compared in lower case
 * in memory, but the printers file is asked with the id as given. Missing runs go to the file when
 * it has an entry for the printer; otherwise they stay in memory and end with the process.
 */
#include "proxy/PrinterRoster.h"

#include <chrono>

#include "base/StringUtility.h"

namespace aio {

namespace {

// Wall-clock time: a count kept in the printers file outlives the process.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One more list in the run.
void Count(PrintersFile::ListRun& run) {
  // The post-increment tests the count before it grows, so only the first list of a run stamps its
  // start.
  if (run.lists++ == 0) run.since_ms = NowMs();
}

}  // namespace

PrinterRoster::PrinterRoster(PrintersFile& file, const ProxyOptions& options)
    : m_file(file), m_min_lists(options.printer_missing_lists), m_min_ms(options.printer_missing_ms) {}

bool PrinterRoster::LongEnough(const PrintersFile::ListRun& run) const {
  // Both bounds must hold. With printer_missing_lists 3 and printer_missing_ms 60000, lists at 0,
  // 30 and 70 s pass (3 lists over 70 s), while lists at 0, 10 and 20 s fail on time.
  return run.lists >= m_min_lists && NowMs() - run.since_ms >= m_min_ms;
}

std::string PrinterRoster::QueueOf(const CloudPrinterInfo& listed) const {
  const std::string kept = m_file.QueueOf(listed.id);
  return kept.empty() ? listed.name : kept;
}

bool PrinterRoster::IsOthers(const std::string& printer_id) const {
  return m_file.OwnerOf(printer_id) == PrintersFile::Owner::kOther;
}

bool PrinterRoster::IsOwn(const std::string& printer_id) const {
  if (m_file.OwnerOf(printer_id) == PrintersFile::Owner::kThis) return true;
  const auto seen = m_seen.find(base::StringUtility::ToLower(printer_id));
  // Lists alone never make a printer own while the file keeps it for another account.
  return seen != m_seen.end() && LongEnough(seen->second) && !IsOthers(printer_id);
}

bool PrinterRoster::MayDelete(const std::string& printer_id) const {
  return IsRetired(printer_id) || IsOwn(printer_id);
}

void PrinterRoster::Listed(const CloudPrintHelper::PrinterList& printers) {
  std::map<std::string, PrintersFile::ListRun> seen;
  for (const boost::shared_ptr<CloudPrinterInfo>& printer : printers) {
    if (!printer) continue;
    const std::string id = base::StringUtility::ToLower(printer->id);
    // A duplicate within one answer counts once.
    if (seen.count(id) > 0) continue;
    const auto before = m_seen.find(id);
    // A printer absent from the previous answer starts its run at zero. The swap below drops the
    // runs of printers this answer lacks, so their runs restart.
    PrintersFile::ListRun run = before == m_seen.end() ? PrintersFile::ListRun() : before->second;
    Count(run);
    seen[id] = run;
    // An entry from before accounts were kept is this account's on the same proof.
    if (LongEnough(run)) m_file.Proven(printer->id);
  }
  m_seen.swap(seen);
}

bool PrinterRoster::IsListed(const std::string& printer_id) const {
  return m_seen.count(base::StringUtility::ToLower(printer_id)) > 0;
}

bool PrinterRoster::MissingTooLong(const std::string& printer_id) {
  const std::string id = base::StringUtility::ToLower(printer_id);
  // Held by the last answer: its missing run ends, both in memory and in the file.
  if (m_seen.count(id) > 0) {
    m_missing.erase(id);
    m_file.SetMissing(printer_id, PrintersFile::ListRun());
    return false;
  }
  PrintersFile::ListRun run;
  // The file's run is used when the file has the entry, so the count survives restarts; otherwise
  // the memory run is used.
  if (!m_file.MissingOf(printer_id, run)) run = m_missing[id];
  Count(run);
  if (!m_file.SetMissing(printer_id, run)) m_missing[id] = run;
  return LongEnough(run);
}

void PrinterRoster::Retired(const std::string& printer_id) {
  m_retired.insert(base::StringUtility::ToLower(printer_id));
}

bool PrinterRoster::IsRetired(const std::string& printer_id) const {
  return m_retired.count(base::StringUtility::ToLower(printer_id)) > 0;
}

void PrinterRoster::Forget(const std::string& printer_id) {
  const std::string id = base::StringUtility::ToLower(printer_id);
  m_seen.erase(id);
  m_missing.erase(id);
  m_retired.erase(id);
}

}  // namespace aio
