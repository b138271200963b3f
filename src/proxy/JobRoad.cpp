#include "proxy/JobRoad.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include <boost/weak_ptr.hpp>

#include "base/LogText.h"
#include "base/Logger.h"
#include "printing/PrintSystem.h"
#include "proxy/CloudPrintHelper.h"
#include "proxy/DocumentRule.h"
#include "proxy/PrintJob.h"
#include "proxy/Printer.h"
#include "service/JobStatus.h"
#include "service/ServiceResult.h"

namespace aio {

namespace {

const char* const kEPrintJobTags[] = {"From Tavex ePrint", "QUEN Enabled", "QUEN Disabled"};

// A check that has worked this long leaves the printer's other jobs to a check of its own, posted
// behind the other printers' work: a job whose try is held to its bound (a name that never
// resolves, a document past the reader's bounds) holds another printer's jobs for one try at most.
const std::chrono::seconds kCheckSlice(1);

bool HasEPrintTag(const CloudPrintJob& job) {
  for (const std::string& tag : job.tags) {
    for (const char* eprint_tag : kEPrintJobTags) {
      if (tag == eprint_tag) return true;
    }
  }
  return false;
}

bool IsFinal(int status) { return status == JOB_STATUS_DONE || status == JOB_STATUS_ERROR; }

// The print system made the job; whether its document got there is for SettleCreated to find out.
bool IsCreated(JournalEntry::State state) {
  return state == JournalEntry::kCreated || state == JournalEntry::kWithoutDocument;
}

// The journal's state names, as the log writes them.
const char* StateName(JournalEntry::State state) {
  switch (state) {
    case JournalEntry::kSpooling:
      return "spooling";
    case JournalEntry::kCreated:
      return "created";
    case JournalEntry::kWithoutDocument:
      return "created without its document";
    case JournalEntry::kSpooled:
      return "spooled";
    case JournalEntry::kFailed:
      return "failed";
  }
  return "unknown";
}

}  // namespace

JobRoad::JobRoad(Printer& printer, const CloudProxyInfo& proxy_info, const ProxyOptions& options)
    : m_printer(printer), m_proxy_info(proxy_info), m_options(options) {}

JobRoad::~JobRoad() {}

JobJournal& JobRoad::Journal() {
  if (m_journal != nullptr) return *m_journal;
  if (!m_own_journal) m_own_journal.reset(new JobJournal(std::filesystem::path(), m_options.journal_max_entries));
  return *m_own_journal;
}

// Which writes wait for the disk: every change of a job's record is synced before the road goes on,
// and a state is reported only once it is on disk, so a restart never sends a state older than one
// the cloud has heard. Only two changes do not wait, being what a restart learns again anyway: that
// the cloud accepted a report (the restart sends that same state once more), and which printer
// settles a gone printer's job (the restart hands it over again). A write that fails (a busy
// database, a full disk) stays in memory and is written again, with the back-off, until it lands.
bool JobRoad::Record(const JournalEntry& entry) {
  bool waits = true;
  if (const JournalEntry* known = Journal().Find(entry.job_id)) {
    waits = entry.state != known->state || entry.print_job_id != known->print_job_id ||
            entry.print_job_uuid != known->print_job_uuid || entry.status != known->status ||
            entry.watched != known->watched || (known->reported && !entry.reported);
  }
  const bool written = Journal().Put(entry, waits);
  if (!written && Journal().HasUnsaved()) WriteLater();
  return written;
}

bool JobRoad::Forget(const std::string& job_id) {
  m_end_causes.erase(job_id);
  const bool written = Journal().Remove(job_id);
  if (!written) WriteLater();
  return written;
}

void JobRoad::WriteLater() {
  if (m_write_retry.due != std::chrono::steady_clock::time_point{}) return;
  m_write_retry.due =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(++m_write_retry.rounds));
  ScheduleRetry();
}

bool JobRoad::JournalReady() {
  if (Journal().Loaded()) return true;
  if (Journal().Load() || Journal().Loaded()) {
    if (m_load_tries > 0) {
      SKY_LOG(info) << "The job journal " << Journal().File().string() << " is read; printer " << m_printer.Name()
                    << " takes jobs";
    }
    m_load_tries = 0;
    return true;
  }
  // A job recorded there could be printed a second time, a report lost: nothing is taken meanwhile.
  if (++m_load_tries == 1) {
    SKY_LOG(error) << "The job journal " << Journal().File().string() << " cannot be read; printer "
                   << m_printer.Name() << " takes no job until it can";
  }
  if (!m_load_check_posted) {
    m_load_check_posted = true;
    m_printer.PostTask(
        [](Printer& printer) {
          printer.Road().m_load_check_posted = false;
          printer.CheckForJobs();
        },
        Backoff(m_load_tries));
  }
  return false;
}

// ---- Taking jobs ----

bool JobRoad::CheckForJobs() {
  const std::string name = m_printer.Name();
  if (m_printer.IsTokenRefused()) return false;
  if (m_printer.Stopping()) {
    SKY_LOG(debug) << "Printer " << name << " is stopping and takes no job";
    return false;
  }
  if (!JournalReady()) return false;
  Resume();
  SKY_LOG(debug) << "Checking jobs for printer : " << name;
  boost::shared_ptr<CloudPrintHelper::JobList> jobs;
  if (!CloudPrintHelper::GetAvailableJobs(&m_printer, m_proxy_info.service_url, m_proxy_info.print_token,
                                          m_printer.ID(), "poll", jobs)) {
    if (m_printer.Stopping()) {
      // Cut short by the stop: no failure, and the next start asks again.
      SKY_LOG(debug) << "Printer " << name << " is stopping; its job list was not read";
      return false;
    }
    SKY_LOG(error) << "Failed to poll jobs from cloud. Printer : " << name;
    m_printer.OnError(ERROR_SOURCE_PRINTER, PROXY_ERR_POLL_JOBS);
    ListLater();
    return false;
  }
  m_list_retry = Retry();
  m_printer.OnError(ERROR_SOURCE_PRINTER, PROXY_ERR_NONE);

  std::set<std::string> listed;
  for (const boost::shared_ptr<CloudPrintJob>& job : *jobs) {
    if (job) listed.insert(job->id);
  }
  const auto began = std::chrono::steady_clock::now();
  for (const boost::shared_ptr<CloudPrintJob>& job : *jobs) {
    if (m_printer.IsTokenRefused()) break;  // no download or spool once the token is refused
    if (!job) continue;
    if (m_printer.Stopping()) break;  // what is not taken stays queued at the cloud
    if (std::chrono::steady_clock::now() - began >= kCheckSlice) {
      m_printer.PostTask([](Printer& printer) { printer.CheckForJobs(); });
      break;
    }
    if (HasEPrintTag(*job)) m_printer.UpdateEPrintSettings();
    TakeJob(*job);
  }
  if (!m_printer.Stopping() && !m_printer.IsTokenRefused()) ForgetJobsNotQueued(listed);
  SKY_LOG(debug) << "Checking job Done for printer: " << name;
  return true;
}

void JobRoad::ForgetJobsNotQueued(const std::set<std::string>& listed) {
  // A job waiting for another try that the cloud no longer offers was cancelled there.
  for (auto it = m_download_retries.begin(); it != m_download_retries.end();) {
    it = listed.count(it->first) == 0 ? m_download_retries.erase(it) : std::next(it);
  }
  // So may be a job recorded before its document reached the print system ("spooling", "created"):
  // its record would hold a place in the journal for good. It may also have been reported
  // "in_progress" by a run that died before it could record that: then it is watched.
  for (const JournalEntry& entry : Journal().EntriesOf(m_printer.ID())) {
    if (listed.count(entry.job_id) == 0) SettleUnlisted(entry);
  }
}

void JobRoad::SettleUnlisted(const JournalEntry& entry) {
  // "spooling": the print system made nothing that holds the document (it goes over only once
  // "created" is on disk), so nothing of it can print.
  if (IsCreated(entry.state)) {
    if (SettleCreated(entry) != Settled::kNoDocument) return;  // watched, ended, or looked at later
  } else if (entry.state != JournalEntry::kSpooling) {
    return;
  }
  SKY_LOG(info) << "Job " << base::LogText(entry.job_id) << " of printer " << m_printer.Name()
                << " is no longer queued at the cloud and never reached the print system; its "
                << StateName(entry.state) << " record is dropped";
  m_download_retries.erase(entry.job_id);
  Forget(entry.job_id);
}

// Which states are handed to the print system: a job with no record, one recorded "spooling", and one
// "created" whose print system job is found without its document (cancelled first). Every other
// record means the print system had the document: "spooled" and "failed" are reported again, a
// "created" one with its document is watched; none is printed a second time.
void JobRoad::TakeJob(const CloudPrintJob& job) {
  auto retry = m_download_retries.find(job.id);
  if (retry != m_download_retries.end() && std::chrono::steady_clock::now() < retry->second.due) {
    return;  // waits for its turn on the printer's own timer, whatever asks for a check meanwhile
  }
  const std::string job_id = base::LogText(job.id);
  if (const JournalEntry* entry = Journal().Find(job.id)) {
    const JournalEntry known = *entry;
    if (IsCreated(known.state)) {
      const Settled settled = SettleCreated(known);
      if (settled == Settled::kWaits) FailedTry(job.id, false);
      if (settled != Settled::kNoDocument) return;
    }
    if (known.state == JournalEntry::kSpooled || known.state == JournalEntry::kFailed) {
      // Handed over before (by this run or an earlier one); the cloud offers it again because a report
      // did not get through. Report what is known instead of printing it again.
      if (known.state == JournalEntry::kSpooled && known.watched) Watch(known);
      SKY_LOG(warning) << "Job " << job_id << " of printer " << m_printer.Name() << " is "
                       << StateName(known.state) << " already; its status is reported again";
      if (known.reported) {
        JournalEntry again = known;
        again.reported = false;
        Record(again);
      }
      Report(job.id);
      return;
    }
    // "spooling" (or "created" without its document): no print system job holds the document, so it
    // is simply handed over again. The title is no proof of identity and is never looked for.
  } else if (!Journal().HasRoomFor(m_printer.ID())) {
    JournalFull(job.id);  // not even downloaded: it could not be recorded
    return;
  }

  boost::shared_ptr<PrintJob> print_job(new PrintJob(&m_printer));
  if (!print_job->Initialize(boost::shared_ptr<CloudPrintJob>(new CloudPrintJob(job)), m_proxy_info)) {
    DownloadFailed(job, *print_job);
    return;
  }
  CloudServesAgain();
  SKY_LOG(info) << "Going to print job : " << job_id << " url: " << base::LogText(job.file_url)
                << " of Printer: " << m_printer.Name();
  HandOver(job, print_job);
}

void JobRoad::DownloadFailed(const CloudPrintJob& job, const PrintJob& print_job) {
  const std::string job_id = base::LogText(job.id);
  const std::string name = m_printer.Name();
  const std::string& cause = print_job.FailureCause();
  switch (print_job.Failed()) {
    case PrintJob::Failure::kStopped:
      // No failure: the job stays queued at the cloud, and the next start takes it.
      SKY_LOG(debug) << "Job " << job_id << " of printer " << name << " is left queued: the connector stops";
      return;
    case PrintJob::Failure::kTokenRefused:
      // The service goes off; the job stays queued at the cloud for the next sign-in.
      m_printer.OnInvalidToken();
      return;
    case PrintJob::Failure::kFinal:
      SKY_LOG(error) << "Job " << job_id << " of printer " << name
                     << (print_job.TooLarge()      ? std::string(" is too large to be printed")
                         : print_job.NamesOwnPage() ? std::string("'s ticket or document leads to this connector's own "
                                                                  "web user interface (by its URL, a host name or a "
                                                                  "redirect); it is not fetched and cannot be printed")
                                                    : " cannot be printed: " + cause);
      m_download_retries.erase(job.id);
      FailJob(job.id, cause);
      return;
    case PrintJob::Failure::kNotStoredHere:
      SKY_LOG(error) << "Job " << job_id << " of printer " << name
                     << " cannot be stored here (disk full?); it stays queued and is tried again later";
      FailedTry(job.id, false);
      return;
    case PrintJob::Failure::kPassing:
    case PrintJob::Failure::kCounted:
    case PrintJob::Failure::kNone:
      break;
  }
  // A passing failure of the cloud costs time, never the job: it waits there for as many tries as it
  // takes. Only an answer that may not change counts towards giving the job up.
  const bool counts = print_job.Failed() != PrintJob::Failure::kPassing;
  SKY_LOG(error) << "Failed to download job : " << job_id << " url: " << base::LogText(job.file_url) << " (" << cause
                 << (counts ? ")" : "; it stays queued and is tried again later)");
  m_printer.OnError(ERROR_SOURCE_PRINTER, PROXY_ERR_DOWNLOAD_JOB);
  FailedTry(job.id, counts, cause);
  const auto retry = m_download_retries.find(job.id);
  if (retry != m_download_retries.end()) retry->second.cloud = !counts;
}

void JobRoad::CloudServesAgain() {
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(1));
  bool moved = false;
  for (auto& item : m_download_retries) {
    if (item.second.cloud && item.second.due > soon) {
      item.second.due = soon;
      moved = true;
    }
  }
  if (moved) ScheduleRetry();
}

JobRoad::Settled JobRoad::SettleCreated(const JournalEntry& entry) {
  const std::string job_id = base::LogText(entry.job_id);
  const std::string name = m_printer.Name();
  PrintSystem* print_system = m_printer.GetPrintSystem();
  print_system->ExpectJob(entry.print_job_id, entry.print_job_uuid);
  JournalEntry known = entry;
  PrintJobDetails details;
  JobLookup lookup = print_system->LookupJob(name, known.print_job_id, details);
  DocumentAnswer answer = DocumentOf(known.state, lookup, details, known.print_job_uuid);
  if (answer == DocumentAnswer::kWaiting) {
    // Held for a document that will not come: cancelled, and that is on disk before anything else, so
    // that the job's end (perhaps told only by its event) is never taken for one that printed.
    if (!print_system->CancelJob(name, known.print_job_id)) return Settled::kWaits;
    known.state = JournalEntry::kWithoutDocument;
    Record(known);
    SKY_LOG(info) << "Job " << job_id << " was created as print job " << known.print_job_id
                  << " without its document, which is cancelled";
    // Its document may have come between the look and the cancel: the job is looked at once more.
    lookup = print_system->LookupJob(name, known.print_job_id, details);
    answer = DocumentOf(known.state, lookup, details, known.print_job_uuid);
  }
  switch (answer) {
    case DocumentAnswer::kNotYet:
    case DocumentAnswer::kWaiting:
      SKY_LOG(warning) << "Job " << job_id << " is created as print job " << known.print_job_id
                       << ", which cannot be settled now; it is looked at again later";
      return Settled::kWaits;
    case DocumentAnswer::kNone: {
      // Nothing of that print job can print, and it is never taken for this job again: the record
      // forgets it before the job is handed over afresh.
      if (entry.state == known.state) {
        SKY_LOG(info) << "Job " << job_id << " was created as print job " << known.print_job_id
                      << ", which ended without ever getting its document";
      }
      JournalEntry afresh = known;
      afresh.state = JournalEntry::kSpooling;
      afresh.print_job_id = -1;
      afresh.print_job_uuid.clear();
      Record(afresh);
      return Settled::kNoDocument;
    }
    case DocumentAnswer::kLost:
      // The print system no longer knows the job it made: whether it printed cannot be told. It ends
      // "error", never "done", and is never printed a second time.
      m_download_retries.erase(entry.job_id);
      m_report_retries.erase(entry.job_id);
      SKY_LOG(warning) << "Job " << job_id << " was created as print job " << known.print_job_id
                       << ", which the print system no longer knows";
      FailJob(entry.job_id, "CUPS no longer knows its CUPS job " + std::to_string(known.print_job_id));
      return Settled::kDone;
    case DocumentAnswer::kGot:
      break;
  }
  m_download_retries.erase(entry.job_id);
  m_report_retries.erase(entry.job_id);
  JournalEntry spooled = known;
  spooled.state = JournalEntry::kSpooled;
  spooled.status = JOB_STATUS_IN_PROGRESS;
  spooled.reported = false;
  spooled.watched = true;
  if (!Record(spooled)) {
    SKY_LOG(error) << "Job " << job_id << " cannot be recorded as spooled yet; the cloud hears of it once it is";
  }
  SKY_LOG(info) << "Job " << job_id << (details.ended ? " had its document, or may have had it, as print job "
                                                      : " is spooled as print job ")
                << known.print_job_id;
  Watch(spooled);
  Report(entry.job_id);
  return Settled::kDone;
}

void JobRoad::HandOver(const CloudPrintJob& job, const boost::shared_ptr<PrintJob>& print_job) {
  const std::string job_id = base::LogText(job.id);
  const std::string name = m_printer.Name();
  JournalEntry entry;
  entry.job_id = job.id;
  entry.printer_id = m_printer.ID();
  entry.state = JournalEntry::kSpooling;
  entry.status = JOB_STATUS_QUEUED;
  if (Journal().Find(job.id) == nullptr && !Journal().HasRoomFor(m_printer.ID())) {
    print_job->Discard();
    JournalFull(job.id);
    return;
  }
  if (!Record(entry)) {
    // Handed over without a record, a restart could print it twice: it waits at the cloud instead.
    SKY_LOG(error) << "Job " << job_id << " of printer " << name
                   << " cannot be recorded in the job journal; it stays queued and is tried again later";
    Forget(job.id);
    print_job->Discard();
    FailedTry(job.id, false);
    return;
  }
  m_journal_full_said = false;
  if (m_waiting_since != std::chrono::steady_clock::time_point{}) {
    SKY_LOG(info) << "Printer " << name << " waited "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           m_waiting_since)
                         .count()
                  << " ms for room in the job journal";
    m_waiting_since = {};
  }

  if (!print_job->Create(&m_printer)) {
    HandOverFailed(job.id, *print_job, 0);
    return;
  }
  entry.state = JournalEntry::kCreated;
  entry.print_job_id = print_job->PrintJobId();
  entry.print_job_uuid = print_job->PrintJobUuid();
  if (!Record(entry)) {
    SKY_LOG(error) << "Job " << job_id << " of printer " << name
                   << " cannot be recorded in the job journal; it stays queued and is tried again later";
    m_printer.GetPrintSystem()->CancelJob(name, entry.print_job_id);  // it holds no document yet
    Forget(job.id);
    print_job->Discard();
    FailedTry(job.id, false);
    return;
  }
  if (m_options.on_created) m_options.on_created(job.id);
  if (!print_job->SendDocument(&m_printer)) {
    HandOverFailed(job.id, *print_job, entry.print_job_id);
    return;
  }
  if (m_options.on_spooled) m_options.on_spooled(job.id);
  entry.state = JournalEntry::kSpooled;
  entry.status = JOB_STATUS_IN_PROGRESS;
  if (!Record(entry)) {
    // The print system has it: it is watched, and its report waits until the record is on disk (a
    // restart before that finds it "created", with its document).
    SKY_LOG(error) << "Job " << job_id << " of printer " << name
                   << " is spooled, which cannot be recorded in the job journal yet; the cloud hears of it once it is";
  }
  m_download_retries.erase(job.id);
  SKY_LOG(info) << "Succeed to push job [" << job_id << "] to spooler of printer " << name;
  m_jobs.push_back(print_job);
  Report(job.id);
}

void JobRoad::HandOverFailed(const std::string& job_id, const PrintJob& print_job, int print_job_id) {
  const std::string name = m_printer.Name();
  if (print_job.PrintSystemUnreachable()) {
    // A document that surely did not go whole is on disk as such: whatever that print job ends as,
    // even when only its event tells, nothing of it printed.
    const JournalEntry* known = Journal().Find(job_id);
    if (print_job_id > 0 && known != nullptr && known->state == JournalEntry::kCreated &&
        !m_printer.GetPrintSystem()->DocumentMayHaveGone(print_job_id)) {
      JournalEntry without = *known;
      without.state = JournalEntry::kWithoutDocument;
      Record(without);
    }
    // "spooling" is handed over afresh, "created" is looked at first: either way at the next try.
    SKY_LOG(warning) << "The print system cannot be reached; job " << base::LogText(job_id) << " of printer "
                     << name << " is handed over later";
    FailedTry(job_id, false);
    return;
  }
  if (print_job_id > 0) m_printer.GetPrintSystem()->CancelJob(name, print_job_id);
  if (m_printer.ConfirmedGone(name)) {
    // The queue is going away: leave the job queued at the cloud, and let the printer go.
    SKY_LOG(warning) << "The queue of printer " << name << " is gone; job " << base::LogText(job_id)
                     << " stays queued";
    Forget(job_id);
    m_printer.QueueGone();
    return;
  }
  SKY_LOG(error) << "Failed to push job to spooler. Job : " << base::LogText(job_id) << " of printer " << name;
  FailJob(job_id, "it could not be handed to CUPS");
}

void JobRoad::JournalFull(const std::string& job_id) {
  if (!m_journal_full_said) {
    m_journal_full_said = true;
    SKY_LOG(warning) << "The job journal is full (" << Journal().Size() << " jobs not ended at the cloud); printer "
                     << m_printer.Name() << " takes no new job until one of them ends";
  }
  // No timer of its own: when a place comes free it is granted to the printers in the order they began
  // to wait, so none takes every place each round while others wait.
  m_download_retries.erase(job_id);
  if (m_waiting_since == std::chrono::steady_clock::time_point{}) m_waiting_since = std::chrono::steady_clock::now();
  boost::weak_ptr<Printer> weak = m_printer.weak_from_this();
  auto alive = [weak]() {
    boost::shared_ptr<Printer> printer = weak.lock();
    return printer && !printer->Stopping();
  };
  Journal().WaitForRoom(
      m_printer.ID(),
      [weak, alive]() {
        if (!alive()) return false;
        weak.lock()->PostTask([](Printer& woken) { woken.Road().Woken(); });
        return true;
      },
      alive);
  PostWaitCheck();
}

void JobRoad::Woken() {
  // A place not used goes back at once, to the next printer waiting: one whose list keeps failing
  // does not hold it while others wait. Its list is asked for again after the back-off (ListLater),
  // and a journal still full then puts the printer back in line, behind those that waited meanwhile.
  const bool listed = CheckForJobs();
  Journal().ReleaseRoom(m_printer.ID());
  if (listed && !Journal().IsWaitingForRoom(m_printer.ID())) m_waiting_since = {};
}

void JobRoad::ListLater() {
  // The jobs the cloud holds for this printer may get no other push (they were pushed before the
  // list failed, and polling is off while push works): the list is asked for again after the
  // back-off, for as long as it fails.
  if (m_printer.Stopping() || m_printer.IsTokenRefused()) return;
  if (m_list_retry.due != std::chrono::steady_clock::time_point{}) return;  // one is due already
  m_list_retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(++m_list_retry.rounds));
  ScheduleRetry();
}

void JobRoad::PostWaitCheck() {
  if (m_wait_check_posted) return;
  m_wait_check_posted = true;
  const long long period =
      static_cast<long long>(m_options.pulling_slice_ms) * std::max(1, m_options.pulling_slices_per_round);
  m_printer.PostTask(
      [](Printer& printer) {
        JobRoad& road = printer.Road();
        road.m_wait_check_posted = false;
        // A wake lost to a stop in between is made up for; the printer keeps its turn.
        if (!road.Journal().IsWaitingForRoom(printer.ID())) return;
        road.CheckForJobs();
        if (road.Journal().IsWaitingForRoom(printer.ID())) road.PostWaitCheck();
      },
      static_cast<int>(std::min<long long>(std::max(1LL, period), 3600000)));
}

int JobRoad::Backoff(int tries) const {
  return RetryBackoff::After(m_options.retry_delay_ms, m_options.retry_max_delay_ms, tries);
}

void JobRoad::FailedTry(const std::string& job_id, bool counts, const std::string& cause) {
  Retry& retry = m_download_retries[job_id];
  if (counts) ++retry.tries;
  ++retry.rounds;
  retry.cloud = false;
  if (counts && retry.tries >= m_options.download_max_tries) {
    SKY_LOG(error) << "Job " << base::LogText(job_id) << " of printer " << m_printer.Name() << " failed "
                   << retry.tries << " times and is given up";
    const std::string end_cause =
        "fetching it failed " + std::to_string(retry.tries) + " times" + (cause.empty() ? "" : ": " + cause);
    m_download_retries.erase(job_id);
    FailJob(job_id, end_cause);
    return;
  }
  retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(retry.rounds));
  // Only the try counts are lost when the bound is passed: the jobs themselves wait at the cloud.
  while (m_download_retries.size() > std::max<size_t>(1, m_options.max_tracked_jobs)) {
    auto oldest = m_download_retries.begin();
    for (auto it = m_download_retries.begin(); it != m_download_retries.end(); ++it) {
      if (it->second.due < oldest->second.due) oldest = it;
    }
    m_download_retries.erase(oldest);
  }
  ScheduleRetry();
}

void JobRoad::FailJob(const std::string& job_id, const std::string& cause) {
  m_end_causes[job_id] = cause;
  JournalEntry entry;
  if (const JournalEntry* known = Journal().Find(job_id)) entry = *known;
  entry.job_id = job_id;
  entry.printer_id = m_printer.ID();
  entry.state = JournalEntry::kFailed;
  entry.status = JOB_STATUS_ERROR;
  entry.reported = false;
  entry.watched = false;
  m_report_retries.erase(job_id);
  if (!Record(entry) && Journal().Find(job_id) == nullptr) {
    // Not recorded (a full journal): the "error" is sent once; should it not get through, the cloud
    // offers the job again and it ends the same way.
    if (CloudPrintHelper::UpdateJobStatus(&m_printer, m_proxy_info.service_url, m_proxy_info.print_token, job_id,
                                          JOB_STATUS_ERROR)) {
      LogEnd(job_id, JOB_STATUS_ERROR, -1, false);
    }
    m_end_causes.erase(job_id);
    return;
  }
  Report(job_id);
}

// ---- Watching and reporting ----

void JobRoad::UpdateEntry(const std::string& job_id, JobStatus status, bool watched) {
  const JournalEntry* known = Journal().Find(job_id);
  if (known == nullptr) return;
  JournalEntry entry = *known;
  const bool news = entry.status != status;
  if (!news && entry.watched == watched) return;
  entry.status = status;
  entry.watched = watched;
  if (news) entry.reported = false;
  if (entry.reported && !watched && IsFinal(status)) {
    Forget(job_id);  // the cloud has its final state: nothing left to remember
    return;
  }
  Record(entry);
  if (news) {
    m_report_retries.erase(job_id);
    Report(job_id);
  }
}

void JobRoad::Report(const std::string& job_id) {
  const JournalEntry* known = Journal().Find(job_id);
  if (known == nullptr || known->reported) {
    m_report_retries.erase(job_id);
    return;
  }
  // A refused token sends nothing more; the journal keeps the report for the next sign-in.
  if (m_printer.IsTokenRefused()) {
    m_report_retries.erase(job_id);
    return;
  }
  // A journal removed or replaced meanwhile is written afresh first: this state must be on disk.
  Journal().CheckFiles();
  if (!Journal().Saved(job_id) && !Journal().Flush()) {
    // Told before it is on disk, the cloud could hold a state that a restart does not know (and drop
    // the job from its list while the journal still has it waiting): the report waits for the write.
    Retry& retry = m_report_retries[job_id];
    ++retry.tries;
    retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(retry.tries));
    ScheduleRetry();
    return;
  }
  JournalEntry entry = *known;
  int result = SERVICE_ERROR_REQUEST_FAILED;
  bool gone = false;
  {
    base::LogTraceFunction trace_scope("ReportStatus", -1, "");
    CloudPrintHelper::UpdateJobStatus(&m_printer, m_proxy_info.service_url, m_proxy_info.print_token, job_id,
                                      static_cast<JobStatus>(entry.status), &result, &gone);
  }
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    // The service is being switched off; the journal keeps the report for the next sign-in.
    m_report_retries.erase(job_id);
    return;
  }
  // A row whose account is not known may be another account's job: it is kept apart for that one.
  if (gone && m_printer.PutApartIfAccountUnknown(entry)) {
    m_report_retries.erase(job_id);
    StopWatching(job_id);
    return;
  }
  if (gone) {
    // Only the cloud saying it has no such job ends a report unsent: nothing is left to tell it.
    SKY_LOG(info) << "Job " << base::LogText(job_id) << " of printer " << m_printer.Name()
                  << " ended: cancelled or deleted at the cloud, its status is not reported";
    m_report_retries.erase(job_id);
    StopWatching(job_id);
    Forget(job_id);
    return;
  }
  if (result != SERVICE_OK && m_printer.Stopping()) {
    // Cut short by the stop: the journal keeps the report for the next start.
    m_report_retries.erase(job_id);
    return;
  }
  if (result != SERVICE_OK) {
    // An outage (an error status, a dropped connection, a time-out, a refusal of another kind) is
    // waited out: the report is sent again for as long as it takes.
    Retry& retry = m_report_retries[job_id];
    ++retry.tries;
    SKY_LOG(warning) << "The status of job " << base::LogText(job_id) << " did not reach the cloud; it is sent again";
    retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(retry.tries));
    ScheduleRetry();
    return;
  }
  m_report_retries.erase(job_id);
  if (IsFinal(entry.status)) {
    LogEnd(job_id, entry.status, entry.print_job_id, entry.watched);
    m_end_causes.erase(job_id);
  }
  // The state sent was on disk before it went, so a restart sends it (never an older one) at most
  // once more; the record of a final one is closed now, and written again until it lands.
  if (IsFinal(entry.status) && !entry.watched) {
    Forget(job_id);
  } else {
    entry.reported = true;
    Record(entry);
  }
}

void JobRoad::LogEnd(const std::string& job_id, int status, int print_job_id, bool watched) {
  std::string text = "Job " + base::LogText(job_id) + " of printer " + m_printer.Name() + " ended at the cloud: " +
                     JobStatusText(status);
  if (status == JOB_STATUS_ERROR) {
    const auto cause = m_end_causes.find(job_id);
    text += " (" + (cause != m_end_causes.end() ? cause->second
                    : print_job_id > 0 ? "CUPS job " + std::to_string(print_job_id) + " did not print"
                                       : std::string("it did not reach CUPS")) + ")";
  }
  // An aborted job may still print: it is watched a while longer, and a "done" may follow.
  if (watched) text += "; CUPS still watches it";
  SKY_LOG(info) << text;
}

void JobRoad::Watch(const JournalEntry& entry) {
  if (IsWatched(entry.job_id) || entry.print_job_id <= 0) return;
  m_printer.GetPrintSystem()->ExpectJob(entry.print_job_id, entry.print_job_uuid);
  m_jobs.push_back(boost::shared_ptr<PrintJob>(new PrintJob(&m_printer, entry.job_id, entry.print_job_id,
                                                            entry.print_job_uuid,
                                                            static_cast<JobStatus>(entry.status))));
  // Its end may have been read before it was watched (the print system tells each end once, as it
  // is read): the jobs are looked at now, not at the next pass.
  if (!m_look_posted) {
    m_look_posted = true;
    m_printer.PostTask([](Printer& printer) {
      printer.Road().m_look_posted = false;
      printer.Road().WatchJobs();
    });
  }
}

bool JobRoad::IsWatched(const std::string& job_id) const {
  for (const boost::shared_ptr<PrintJob>& job : m_jobs) {
    if (job->ServiceJobId() == job_id) return true;
  }
  return false;
}

void JobRoad::StopWatching(const std::string& job_id) {
  m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(),
                              [&job_id](const boost::shared_ptr<PrintJob>& job) {
                                return job->ServiceJobId() == job_id;
                              }),
               m_jobs.end());
}

bool JobRoad::HasUnsettledJobs() { return !m_jobs.empty() || !Journal().EntriesOf(m_printer.ID()).empty(); }

void JobRoad::Resume() {
  if (m_resumed || !Journal().Loaded()) return;
  m_resumed = true;
  const auto now = std::chrono::steady_clock::now();
  for (JournalEntry entry : Journal().EntriesOf(m_printer.ID())) {
    if (IsCreated(entry.state) && entry.status != JOB_STATUS_QUEUED) {
      // An earlier release watched a created job that the print system no longer knew: it ends "error".
      entry.state = JournalEntry::kFailed;
      entry.status = JOB_STATUS_ERROR;
      entry.reported = false;
      entry.watched = false;
      Record(entry);
    }
    // A "created" job waits for the cloud to offer it again (it is still "queued" there), and is
    // looked at then.
    if (entry.state == JournalEntry::kSpooled && entry.watched) Watch(entry);
    if (!entry.reported && entry.status != JOB_STATUS_QUEUED) m_report_retries[entry.job_id].due = now;
  }
  if (!m_report_retries.empty() || !m_jobs.empty()) {
    SKY_LOG(info) << "Printer " << m_printer.Name() << " resumes " << m_jobs.size() << " watched jobs and "
                  << m_report_retries.size() << " undelivered reports";
  }
  ScheduleRetry();
}

void JobRoad::TakeOver(const std::string& printer_id) {
  if (!Journal().Loaded() || printer_id == m_printer.ID()) return;
  const auto now = std::chrono::steady_clock::now();
  for (JournalEntry entry : Journal().EntriesOf(printer_id)) {
    // What is not taken over yet is the gone printer's still, and the next start hands it over.
    if (m_printer.Stopping()) break;
    SKY_LOG(info) << "Job " << base::LogText(entry.job_id) << " of printer " << base::LogText(printer_id)
                  << ", which no printer serves any more, is settled by printer " << m_printer.Name();
    entry.printer_id = m_printer.ID();
    Record(entry);
    // Nothing lists it at the cloud for this printer: settled at once when it never got its document.
    if (entry.state == JournalEntry::kSpooling || IsCreated(entry.state)) {
      SettleUnlisted(entry);
      continue;
    }
    if (entry.state == JournalEntry::kSpooled && entry.watched) Watch(entry);
    if (!entry.reported && entry.status != JOB_STATUS_QUEUED) m_report_retries[entry.job_id].due = now;
  }
  ScheduleRetry();
}

void JobRoad::ScheduleRetry() {
  bool any = false;
  auto next = std::chrono::steady_clock::time_point::max();
  for (const auto& item : m_download_retries) next = std::min(next, item.second.due), any = true;
  for (const auto& item : m_report_retries) next = std::min(next, item.second.due), any = true;
  for (const Retry* retry : {&m_write_retry, &m_list_retry}) {
    if (retry->due != std::chrono::steady_clock::time_point{}) next = std::min(next, retry->due), any = true;
  }
  if (!any) return;
  // One timer at a time: a pending one that comes due soon enough serves.
  if (m_retry_posted && m_retry_at <= next) return;
  m_retry_posted = true;
  m_retry_at = next;
  const std::uint64_t generation = ++m_retry_generation;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  m_printer.PostTask(
      [generation](Printer& printer) {
        JobRoad& road = printer.Road();
        if (generation != road.m_retry_generation) return;  // replaced by an earlier timer
        road.m_retry_posted = false;
        road.DoRetry();
      },
      static_cast<int>(std::max<long long>(1, wait.count())));
}

void JobRoad::DoRetry() {
  // A stopping printer, or one whose token was refused, leaves the rest to the journal.
  if (m_printer.Stopping() || m_printer.IsTokenRefused()) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_write_retry.due != std::chrono::steady_clock::time_point{} && m_write_retry.due <= now) {
    m_write_retry.due = {};
    if (Journal().Flush()) {
      m_write_retry.rounds = 0;
    } else if (Journal().HasUnsaved()) {
      WriteLater();
    }
  }
  std::vector<std::string> reports;
  for (const auto& item : m_report_retries) {
    if (item.second.due <= now) reports.push_back(item.first);
  }
  for (const std::string& job_id : reports) Report(job_id);

  bool list_due = m_list_retry.due != std::chrono::steady_clock::time_point{} && m_list_retry.due <= now;
  if (list_due) m_list_retry.due = {};  // a list that fails again sets the next one
  for (const auto& item : m_download_retries) list_due = list_due || item.second.due <= now;
  if (list_due && !CheckForJobs()) {
    // The list could not be had: the jobs wait for another round.
    for (auto& item : m_download_retries) {
      if (item.second.due <= now) item.second.due = now + std::chrono::milliseconds(Backoff(item.second.rounds));
    }
  }
  ScheduleRetry();
}

void JobRoad::WatchJobs() {
  // A journal removed or replaced is noticed within one look, not only at the next change: a kill
  // before that would lose every job it held.
  Journal().CheckFiles();
  if (m_jobs.empty()) return;
  const std::string name = m_printer.Name();
  // One listing of the printer's jobs serves every watched job.
  int first = m_jobs.front()->PrintJobId();
  for (const boost::shared_ptr<PrintJob>& job : m_jobs) first = std::min(first, job->PrintJobId());
  std::map<int, PrintJobDetails> listing;
  if (!m_without_queue && !m_printer.GetPrintSystem()->ListJobs(name, first, listing)) return;  // no news now
  const auto now = std::chrono::steady_clock::now();
  // A report may end a job's watch (the cloud has no such job): walk a copy.
  const std::vector<boost::shared_ptr<PrintJob>> jobs = m_jobs;
  for (const boost::shared_ptr<PrintJob>& job : jobs) {
    const auto listed = listing.find(job->PrintJobId());
    // The id alone is no identity: on an emptied spool the print system counts from 1 again. Only
    // entries of an earlier release carry no uuid.
    bool found = listed != listing.end() &&
                 (job->PrintJobUuid().empty() || listed->second.uuid == job->PrintJobUuid());
    PrintJobDetails details;
    if (found) {
      details = listed->second;
    } else if (!job->PrintJobUuid().empty()) {
      // Not on its printer: asked for by itself before it counts as missing (it may have been moved
      // to another queue, and printed there, or dropped at its end by a print system that keeps no
      // history and told its end as it came). Only a job whose end nothing tells is lost.
      const JobLookup lookup = m_printer.GetPrintSystem()->LookupJob(name, job->PrintJobId(), details);
      if (lookup == JobLookup::kFailed) continue;  // cannot be asked now: no news
      found = lookup == JobLookup::kFound && details.uuid == job->PrintJobUuid();
    }
    JobStatus status = job->Status();
    bool leave = false;
    if (!found) {
      job->SetMisses(job->Misses() + 1);
      if (job->Misses() < m_options.job_missing_max_checks) continue;
      SKY_LOG(warning) << "Job " << base::LogText(job->ServiceJobId()) << " of printer " << name
                       << " is no longer known to the print system";
      m_end_causes[job->ServiceJobId()] = "CUPS no longer knows its CUPS job " + std::to_string(job->PrintJobId());
      status = JOB_STATUS_ERROR;
      leave = true;
    } else {
      job->SetMisses(0);
      status = static_cast<JobStatus>(details.status);
      if (status == JOB_STATUS_DONE) {
        leave = true;
      } else if (status == JOB_STATUS_ERROR) {
        // Aborted: "error" now; it may still complete, but is not watched for ever.
        m_end_causes[job->ServiceJobId()] = "CUPS job " + std::to_string(job->PrintJobId()) + " was aborted";
        if (job->ErrorSince() == std::chrono::steady_clock::time_point{}) job->SetErrorSince(now);
        leave = now - job->ErrorSince() >= std::chrono::milliseconds(m_options.aborted_watch_ms);
      } else if (status == JOB_STATUS_OTHER) {
        if (details.ended) {
          status = JOB_STATUS_ERROR;  // cancelled: the cloud has no other final state for it
          m_end_causes[job->ServiceJobId()] = "CUPS job " + std::to_string(job->PrintJobId()) + " was cancelled";
          leave = true;
        } else {
          status = job->Status();  // stopped: it may go on
        }
      }
    }
    if (status != job->Status()) {
      job->SetStatus(status);
      SKY_LOG(debug) << "Received job changed notification of printer: " << name;
    }
    if (leave) StopWatching(job->ServiceJobId());
    UpdateEntry(job->ServiceJobId(), status, !leave);
  }
}

}  // namespace aio
