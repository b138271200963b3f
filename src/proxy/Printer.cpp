#include "proxy/Printer.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>

#include <boost/weak_ptr.hpp>

#include "base/Assert.h"
#include "base/Callback.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "printing/PrintSystemCUPS.h"
#include "proxy/PrintJob.h"
#include "service/ServiceProxy.h"
#include "service/ServiceResult.h"

namespace aio {

namespace {

const char* const kEPrintJobTags[] = {"From Tavex ePrint", "QUEN Enabled", "QUEN Disabled"};

bool HasEPrintTag(const CloudPrintJob& job) {
  for (const std::string& tag : job.tags) {
    for (const char* eprint_tag : kEPrintJobTags) {
      if (tag == eprint_tag) return true;
    }
  }
  return false;
}

}  // namespace

Printer::Printer(const CloudProxyInfo& proxy_info, Delegate* delegate, PrintSystem* print_system,
                 IErrorHandler* handler, const ProxyOptions& options)
    : m_proxy_info(proxy_info),
      m_eprint_initialized(false),
      m_eprint_updated(false),
      m_started(false),
      m_draining(false),
      m_delegate(delegate),
      m_print_system(print_system),
      m_error_handler(handler),
      m_main_loop(NULL),
      m_options(options) {
  m_source = ERROR_SOURCE_PRINTER;
  SKY_ASSERT(proxy_info.IsValid());
  SKY_ASSERT(delegate != NULL);
  SKY_ASSERT(print_system != NULL);
}

Printer::~Printer() {
  Stop();
  m_main_loop = NULL;
  m_watcher.reset();
}

const std::string& Printer::Name() const {
  return m_local_printer.printer_name.empty() ? m_cloud_printer.name : m_local_printer.printer_name;
}

bool Printer::IsStarted() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_started;
}

bool Printer::Start() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_main_loop = base::MessageLoop::Current();
  SKY_ASSERT(m_main_loop != NULL);

  std::string name = Name();
  bool present = m_print_system->IsValidPrinter(name);
  if (!present) {
    // The cloud matched this printer to a local queue by name in any letter case (as CUPS names
    // queues): watch the queue under its own spelling.
    std::vector<PrinterBasicInfo> printers;
    m_print_system->EnumeratePrinters(printers);
    for (const PrinterBasicInfo& printer : printers) {
      if (printer.printer_name != name && base::StringUtility::EqualIgnoreCase(printer.printer_name, name) &&
          m_print_system->IsValidPrinter(printer.printer_name)) {
        name = printer.printer_name;
        present = true;
        break;
      }
    }
  }
  m_start_ran = true;
  if (!present && ConfirmedGone(name)) {
    // The queue is going away: its jobs stay queued at the cloud.
    SKY_LOG(info) << "Printer is not found in local print server: " << Name();
    m_stopped = true;
    OnPrinterDeleted();
    return true;
  }
  m_stopped = false;
  if (!m_resumed) {
    m_resumed = true;
    ResumeFromJournal();
  }
  PostOwnTask([](Printer& printer) { printer.CheckForJobs(); });

  m_watcher.reset(m_print_system->CreatePrinterWatcher(name));
  m_watcher->StartWatching(this);
  if (!present) {
    // CUPS could not be asked. Keep the printer: the watch reports it changed once CUPS answers
    // again (and it is then announced to the e-mail print service), or deleted if it is really gone.
    SKY_LOG(warning) << "The print system could not be asked for printer " << name
                     << "; it stays registered and is watched";
    m_started = true;
    return true;
  }
  if (m_local_printer.printer_name.empty()) {
    PrinterBasicInfo info;
    if (m_watcher->GetCurrentPrinterInfo(info)) m_local_printer = info;
  }
  InitializeToEPrintService();
  m_started = true;
  SKY_LOG(info) << "Printer started up. local name : " << m_local_printer.printer_name
                << " cloud name: " << m_cloud_printer.name;
  return true;
}

void Printer::Stop() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_stopped = true;  // takes no new job from now on
  if (!m_started) return;
  SKY_LOG(info) << "Printer is about to stop: " << Name();
  if (m_watcher) m_watcher->StopWatching();
  m_started = false;
  SKY_LOG(info) << "Printer stopped : " << Name();
}

bool Printer::ConfirmedGone(const std::string& name) {
  // The CUPS print system can tell "not there" from "could not ask"; any other print system's
  // answer is taken as it is.
  PrintSystemCUPS* cups = dynamic_cast<PrintSystemCUPS*>(m_print_system);
  if (cups == NULL) return !m_print_system->IsValidPrinter(name);
  bool exists = false;
  if (!cups->CheckPrinterExists(name, exists)) return false;
  return !exists;
}

void Printer::PostOwnTask(const std::function<void(Printer&)>& task, int delay_ms) {
  base::MessageLoop* loop = m_main_loop != NULL ? m_main_loop : base::MessageLoop::Current();
  if (loop == NULL) return;
  boost::weak_ptr<Printer> weak = weak_from_this();
  base::Callback callback([weak, task]() {
    if (boost::shared_ptr<Printer> printer = weak.lock()) task(*printer);
  });
  if (delay_ms > 0) {
    loop->PostDelayedTask(std::move(callback), delay_ms);
  } else {
    loop->PostTask(std::move(callback));
  }
}

void Printer::OnJobChanged() { PostOwnTask(&Printer::DoUpdateJobStatus); }
void Printer::OnPrinterChanged() { PostOwnTask(&Printer::DoUpdatePrinter); }
void Printer::OnPrinterDeleted() { PostOwnTask(&Printer::DoDeletePrinter); }

void Printer::OnInvalidToken() { m_delegate->OnInvalidToken(); }

void Printer::OnError(int source, int code) {
  if (m_error_handler != NULL) m_error_handler->OnError(source, code);
}

bool Printer::ReportStatus(JobStatus status, const std::string& job_id) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  return CloudPrintHelper::UpdateJobStatus(this, m_proxy_info.service_url, m_proxy_info.print_token, job_id,
                                           status);
}

bool Printer::UpdateToCloud(const CloudPrinterInfo& new_info) {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  return CloudPrintHelper::UpdatePrinter(this, m_proxy_info.service_url, m_proxy_info.print_token, new_info,
                                         m_cloud_printer);
}

bool Printer::DeleteFromCloud() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  DeleteFromEPrintService();
  return CloudPrintHelper::UnregisterPrinter(this, m_proxy_info.service_url, m_proxy_info.print_token,
                                             m_cloud_printer);
}

bool Printer::Stopping() const { return m_stopped || (m_stopping && m_stopping->load()); }

JobJournal& Printer::Journal() {
  if (m_journal != NULL) return *m_journal;
  if (!m_own_journal) m_own_journal.reset(new JobJournal(std::filesystem::path(), m_options.journal_max_entries));
  return *m_own_journal;
}

bool Printer::CheckForJobs() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (IsTokenRefused()) return false;
  if (Stopping()) {
    SKY_LOG(debug) << "Printer " << Name() << " is stopping and takes no job";
    return false;
  }
  SKY_LOG(debug) << "Checking jobs for printer : " << Name();
  boost::shared_ptr<CloudPrintHelper::JobList> jobs;
  if (!CloudPrintHelper::GetAvailableJobs(this, m_proxy_info.service_url, m_proxy_info.print_token, ID(), "poll",
                                          jobs)) {
    SKY_LOG(error) << "Failed to poll jobs from cloud. Printer : " << Name();
    OnError(ERROR_SOURCE_PRINTER, PROXY_ERR_POLL_JOBS);
    return false;
  }
  OnError(ERROR_SOURCE_PRINTER, PROXY_ERR_NONE);

  std::set<std::string> listed;
  for (const boost::shared_ptr<CloudPrintJob>& job : *jobs) {
    if (IsTokenRefused()) break;  // no download or spool once the token is refused
    if (!job) continue;
    if (Stopping()) break;  // what is not taken stays queued at the cloud
    listed.insert(job->id);
    if (HasEPrintTag(*job)) UpdateEPrintSettings();
    HandleJob(*job);
  }
  // A job waiting for another try that the cloud no longer offers was cancelled there.
  if (!Stopping()) {
    for (auto it = m_download_retries.begin(); it != m_download_retries.end();) {
      it = listed.count(it->first) == 0 ? m_download_retries.erase(it) : std::next(it);
    }
  }
  SKY_LOG(debug) << "Checking job Done for printer: " << Name();
  return true;
}

void Printer::HandleJob(const CloudPrintJob& job) {
  auto retry = m_download_retries.find(job.id);
  if (retry != m_download_retries.end() && std::chrono::steady_clock::now() < retry->second.due) {
    return;  // waits for its turn on the printer's own timer, whatever asks for a check meanwhile
  }
  const std::string title = PrintJob::PrintSystemTitle(job.title);
  if (const JournalEntry* entry = Journal().Find(job.id)) {
    if (entry->state != JournalEntry::kSpooling) {
      // Taken before (by this run or an earlier one); the cloud offers it again because a report did
      // not get through. Report what is known instead of printing it again.
      JournalEntry known = *entry;
      if (known.state == JournalEntry::kSpooled && known.watched && !IsWatched(job.id)) Adopt(known);
      SKY_LOG(warning) << "Job " << job.id << " of printer " << Name()
                       << " was printed already; its status is reported again";
      if (known.reported) {
        known.reported = false;
        Journal().Put(known);
      }
      Report(job.id);
      return;
    }
    // Recorded before spooling, never after: the connector stopped (or lost the print system) in
    // between. The print system knows it by its title if it got there.
    int print_job_id = 0;
    const JobLookup found = m_print_system->FindJobByTitle(Name(), title, entry->spooling_since,
                                                           Journal().PrintJobIds(), print_job_id);
    if (found == JobLookup::kFailed) {
      SKY_LOG(warning) << "Job " << job.id << " may be in the print system already, which cannot be asked now";
      FailedTry(job.id, false);
      return;
    }
    if (found == JobLookup::kFound) {
      SKY_LOG(info) << "Job " << job.id << " was handed to the print system already, as job " << print_job_id;
      JournalEntry spooled = *entry;
      spooled.state = JournalEntry::kSpooled;
      spooled.print_job_id = print_job_id;
      spooled.status = JOB_STATUS_IN_PROGRESS;
      spooled.reported = false;
      spooled.watched = true;
      Journal().Put(spooled);
      Adopt(spooled);
      m_download_retries.erase(job.id);
      m_report_retries.erase(job.id);
      Report(job.id);
      return;
    }
  }

  boost::shared_ptr<PrintJob> print_job(new PrintJob(this));
  if (!print_job->Initialize(boost::shared_ptr<CloudPrintJob>(new CloudPrintJob(job)), m_proxy_info)) {
    if (print_job->TokenRefused()) {
      // The service goes off; the job stays queued at the cloud for the next sign-in.
      OnInvalidToken();
      return;
    }
    if (print_job->NotStoredHere()) {
      SKY_LOG(error) << "Job " << job.id << " of printer " << Name()
                     << " cannot be stored here (disk full?); it stays queued and is tried again later";
      FailedTry(job.id, false);
      return;
    }
    SKY_LOG(error) << "Failed to download job : " << job.id << " url: " << job.file_url;
    OnError(ERROR_SOURCE_PRINTER, PROXY_ERR_DOWNLOAD_JOB);
    FailedTry(job.id);
    return;
  }
  SKY_LOG(info) << "Going to print job : " << job.id << " url: " << job.file_url << " of Printer: " << Name();
  JournalEntry entry;
  entry.job_id = job.id;
  entry.printer_id = ID();
  entry.state = JournalEntry::kSpooling;
  entry.status = JOB_STATUS_QUEUED;
  entry.spooling_since = static_cast<std::int64_t>(std::time(nullptr));
  if (!Journal().Put(entry)) {
    // Spooled without a record, a restart could print it twice: it waits at the cloud instead.
    SKY_LOG(error) << "Job " << job.id << " of printer " << Name()
                   << " cannot be recorded in the job journal; it stays queued and is tried again later";
    Journal().Remove(job.id);
    print_job->Discard();
    FailedTry(job.id, false);
    return;
  }
  if (!print_job->Print(this)) {
    if (print_job->PrintSystemUnreachable()) {
      SKY_LOG(warning) << "The print system cannot be reached; job " << job.id << " of printer " << Name()
                       << " is handed over later";
      FailedTry(job.id, false);
      return;
    }
    if (ConfirmedGone(Name())) {
      // The queue is going away: leave the job queued at the cloud, and let the printer go.
      SKY_LOG(warning) << "The queue of printer " << Name() << " is gone; job " << job.id << " stays queued";
      Journal().Remove(job.id);
      m_stopped = true;
      OnPrinterDeleted();
      return;
    }
    SKY_LOG(error) << "Failed to push job to spooler. Job : " << job.id << " of printer " << Name();
    FailJob(job.id);
    return;
  }
  if (m_options.on_spooled) m_options.on_spooled(job.id);
  entry.state = JournalEntry::kSpooled;
  entry.print_job_id = print_job->PrintJobId();
  entry.status = JOB_STATUS_IN_PROGRESS;
  Journal().Put(entry);
  m_download_retries.erase(job.id);
  SKY_LOG(info) << "Succeed to push job [" << job.id << "] to spooler of printer " << Name();
  m_jobs.push_back(print_job);
  Report(job.id);
}

int Printer::Backoff(int tries) const {
  long long delay = std::max(1, m_options.retry_delay_ms);
  for (int i = 1; i < tries && delay < m_options.retry_max_delay_ms; ++i) delay *= 2;
  return static_cast<int>(std::min<long long>(delay, std::max(1, m_options.retry_max_delay_ms)));
}

void Printer::BoundRetries(std::map<std::string, Retry>& retries) {
  while (retries.size() > std::max<size_t>(1, m_options.max_tracked_jobs)) {
    auto oldest = retries.begin();
    for (auto it = retries.begin(); it != retries.end(); ++it) {
      if (it->second.due < oldest->second.due) oldest = it;
    }
    retries.erase(oldest);
  }
}

void Printer::FailedTry(const std::string& job_id, bool counts) {
  Retry& retry = m_download_retries[job_id];
  if (counts) ++retry.tries;
  ++retry.rounds;
  if (counts && retry.tries >= m_options.download_max_tries) {
    SKY_LOG(error) << "Job " << job_id << " of printer " << Name() << " failed " << retry.tries
                   << " times and is given up";
    m_download_retries.erase(job_id);
    FailJob(job_id);
    return;
  }
  retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(retry.rounds));
  BoundRetries(m_download_retries);
  ScheduleRetry();
}

void Printer::FailJob(const std::string& job_id) {
  JournalEntry entry;
  if (const JournalEntry* known = Journal().Find(job_id)) entry = *known;
  entry.job_id = job_id;
  entry.printer_id = ID();
  entry.state = JournalEntry::kFailed;
  entry.status = JOB_STATUS_ERROR;
  entry.reported = false;
  entry.watched = false;
  Journal().Put(entry);
  m_report_retries.erase(job_id);
  Report(job_id);
}

void Printer::UpdateEntry(const std::string& job_id, JobStatus status, bool watched) {
  const JournalEntry* known = Journal().Find(job_id);
  if (known == NULL) return;
  JournalEntry entry = *known;
  const bool news = entry.status != status;
  if (!news && entry.watched == watched) return;
  entry.status = status;
  entry.watched = watched;
  if (news) entry.reported = false;
  // The print system still knows a spooled job's state, so a restart learns it again: no need to wait
  // for the disk here.
  const bool durable = entry.state != JournalEntry::kSpooled;
  if (entry.reported && !watched && (status == JOB_STATUS_DONE || status == JOB_STATUS_ERROR)) {
    Journal().Remove(job_id, durable);  // the cloud has its final state: nothing left to remember
    return;
  }
  Journal().Put(entry, durable);
  if (news) {
    m_report_retries.erase(job_id);
    Report(job_id);
  }
}

void Printer::Report(const std::string& job_id) {
  const JournalEntry* known = Journal().Find(job_id);
  if (known == NULL || known->reported) {
    m_report_retries.erase(job_id);
    return;
  }
  // A refused token sends nothing more; the journal keeps the report for the next sign-in.
  if (IsTokenRefused()) {
    m_report_retries.erase(job_id);
    return;
  }
  JournalEntry entry = *known;
  int result = SERVICE_ERROR_REQUEST_FAILED;
  {
    base::LogTraceFunction trace_scope("ReportStatus", -1, "");
    CloudPrintHelper::UpdateJobStatus(this, m_proxy_info.service_url, m_proxy_info.print_token, job_id,
                                      static_cast<JobStatus>(entry.status), &result);
  }
  if (CloudPrintHelper::IsInvalidTokenResult(result)) {
    // The service is being switched off; the journal keeps the report for the next sign-in.
    m_report_retries.erase(job_id);
    return;
  }
  bool settled = result == SERVICE_OK;
  if (!settled) {
    Retry& retry = m_report_retries[job_id];
    ++retry.tries;
    // An answer that refuses the report (rather than a request that did not get through) most likely
    // means the job is gone at the cloud; after enough of them the report is given up.
    if (result == SERVICE_ERROR_FAILED && ++retry.refusals >= m_options.report_max_refusals) {
      SKY_LOG(warning) << "The cloud keeps refusing the status of job " << job_id << "; it is given up";
      settled = true;
    } else {
      SKY_LOG(warning) << "The status of job " << job_id << " did not reach the cloud; it is sent again";
      retry.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff(retry.tries));
      BoundRetries(m_report_retries);
      ScheduleRetry();
      return;
    }
  }
  m_report_retries.erase(job_id);
  // A delivered report that a restart forgets is only sent once more; a final one is written at once,
  // so that a restart never sends an older state after it.
  const bool final_status = entry.status == JOB_STATUS_DONE || entry.status == JOB_STATUS_ERROR;
  if (final_status && !entry.watched) {
    Journal().Remove(job_id);
  } else {
    entry.reported = true;
    Journal().Put(entry, false);
  }
}

void Printer::Adopt(const JournalEntry& entry) {
  if (IsWatched(entry.job_id) || entry.print_job_id <= 0) return;
  m_jobs.push_back(boost::shared_ptr<PrintJob>(
      new PrintJob(this, entry.job_id, entry.print_job_id, static_cast<JobStatus>(entry.status))));
}

bool Printer::IsWatched(const std::string& job_id) const {
  for (const boost::shared_ptr<PrintJob>& job : m_jobs) {
    if (job->ServiceJobId() == job_id) return true;
  }
  return false;
}

void Printer::ResumeFromJournal() {
  const auto now = std::chrono::steady_clock::now();
  for (const JournalEntry& entry : Journal().EntriesOf(ID())) {
    if (entry.state == JournalEntry::kSpooled && entry.watched) Adopt(entry);
    if (!entry.reported && entry.status != JOB_STATUS_QUEUED) m_report_retries[entry.job_id].due = now;
  }
  if (!m_report_retries.empty()) {
    SKY_LOG(info) << "Printer " << Name() << " resumes " << m_jobs.size() << " watched jobs and "
                  << m_report_retries.size() << " undelivered reports";
  }
  ScheduleRetry();
}

void Printer::ScheduleRetry() {
  bool any = false;
  auto next = std::chrono::steady_clock::time_point::max();
  for (const auto& item : m_download_retries) next = std::min(next, item.second.due), any = true;
  for (const auto& item : m_report_retries) next = std::min(next, item.second.due), any = true;
  if (!any) return;
  // One timer at a time: a pending one that comes due soon enough serves.
  if (m_retry_posted && m_retry_at <= next) return;
  m_retry_posted = true;
  m_retry_at = next;
  const std::uint64_t generation = ++m_retry_generation;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  PostOwnTask(
      [generation](Printer& printer) {
        if (generation != printer.m_retry_generation) return;  // replaced by an earlier timer
        printer.m_retry_posted = false;
        printer.DoRetry();
      },
      static_cast<int>(std::max<long long>(1, wait.count())));
}

void Printer::DoRetry() {
  // A stopping printer, or one whose token was refused, leaves the rest to the journal.
  if (Stopping() || IsTokenRefused()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> reports;
  for (const auto& item : m_report_retries) {
    if (item.second.due <= now) reports.push_back(item.first);
  }
  for (const std::string& job_id : reports) Report(job_id);

  bool downloads_due = false;
  for (const auto& item : m_download_retries) downloads_due = downloads_due || item.second.due <= now;
  if (downloads_due && !CheckForJobs()) {
    // The list could not be had: the jobs wait for another round.
    for (auto& item : m_download_retries) {
      if (item.second.due <= now) item.second.due = now + std::chrono::milliseconds(Backoff(item.second.rounds));
    }
  }
  ScheduleRetry();
}

void Printer::DoUpdateJobStatus() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = m_jobs.begin(); it != m_jobs.end();) {
    const boost::shared_ptr<PrintJob> job = *it;
    PrintJobDetails details;
    const JobLookup lookup = m_print_system->LookupJob(Name(), job->PrintJobId(), details);
    if (lookup == JobLookup::kFailed) {  // the print system cannot be asked now: no news
      ++it;
      continue;
    }
    JobStatus status = job->Status();
    bool leave = false;
    if (lookup == JobLookup::kNotFound) {
      job->SetMisses(job->Misses() + 1);
      if (job->Misses() < m_options.job_missing_max_checks) {
        ++it;
        continue;
      }
      SKY_LOG(warning) << "Job " << job->ServiceJobId() << " of printer " << Name()
                       << " is no longer known to the print system";
      status = JOB_STATUS_ERROR;
      leave = true;
    } else {
      job->SetMisses(0);
      status = static_cast<JobStatus>(details.status);
      if (status == JOB_STATUS_DONE) {
        leave = true;
      } else if (status == JOB_STATUS_ERROR) {
        // Aborted: "error" now; it may still complete, but is not watched for ever.
        if (job->ErrorSince() == std::chrono::steady_clock::time_point{}) job->SetErrorSince(now);
        leave = now - job->ErrorSince() >= std::chrono::milliseconds(m_options.aborted_watch_ms);
      } else if (status == JOB_STATUS_OTHER) {
        if (details.ended) {
          status = JOB_STATUS_ERROR;  // cancelled: the cloud has no other final state for it
          leave = true;
        } else {
          status = job->Status();  // stopped: it may go on
        }
      }
    }
    if (status != job->Status()) {
      job->SetStatus(status);
      SKY_LOG(debug) << "Received job changed notification of printer: " << Name();
    }
    it = leave ? m_jobs.erase(it) : std::next(it);
    if (Journal().Find(job->ServiceJobId()) == NULL) {
      // Pushed out of a full journal: its state still has to reach the cloud.
      JournalEntry entry;
      entry.job_id = job->ServiceJobId();
      entry.printer_id = ID();
      entry.state = JournalEntry::kSpooled;
      entry.print_job_id = job->PrintJobId();
      entry.status = JOB_STATUS_IN_PROGRESS;
      entry.reported = true;
      Journal().Put(entry, false);
    }
    UpdateEntry(job->ServiceJobId(), status, !leave);
  }
}

void Printer::DoUpdatePrinter() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  SKY_LOG(info) << "Printer was changed. name: " << Name();
  if (!m_watcher) return;
  PrinterBasicInfo info;
  if (!m_watcher->GetCurrentPrinterInfo(info)) return;
  m_local_printer = info;
  PrinterCapsAndDefaults caps;
  if (!m_watcher->GetCapsAndDefaults(info.printer_name, caps)) return;
  const CloudPrinterInfo new_info = CloudPrintHelper::PackageCloudPrinter(m_proxy_info.proxy_id, ID(), info, caps);
  if (UpdateToCloud(new_info)) m_cloud_printer = new_info;
  if (!m_eprint_initialized) InitializeToEPrintService();
  if (info.is_default) m_delegate->OnEPrintSettingsChanged();
}

void Printer::DoDeletePrinter() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (!ConfirmedGone(Name())) {
    // The watch saw the printer missing, but CUPS cannot confirm it now (it is down or restarting,
    // or the queue is back). Watch on instead of deleting a printer that may well exist.
    SKY_LOG(warning) << "Printer " << Name() << " looked deleted, but the print system does not confirm it";
    if (m_watcher && m_started) {
      m_watcher->StopWatching();
      m_watcher->StartWatching(this);
    } else {
      Start();  // gone at its start, back (or unreachable) now: start over
    }
    return;
  }
  SKY_LOG(info) << "Printer was deleted. name: " << Name();
  DeleteFromCloud();
  m_delegate->OnPrinterShutdownNotify(this, Name());
}

// ---- E-mail print settings ----

std::string Printer::EPrintServiceUrl() const {
  if (m_draining) return std::string();
  return m_options.eprint_service_url ? m_options.eprint_service_url() : std::string();
}

void Printer::GetEPrintSettings(EPrintSettings& settings) {
  settings = m_eprint_settings;
  settings.printer_name = Name();
  settings.printer_id = ID();
  settings.is_default = m_local_printer.is_default;
}

bool Printer::RetrieveEPrintSettings(bool& found, EPrintSettings& answer) {
  const std::string url = EPrintServiceUrl();
  if (m_local_printer.OptionValue(kQuenRegisterKeyTagName, "").empty() || url.empty()) return false;
  found = false;
  if (ServiceProxy::GetInstance().RetrieveEmailPrintSettingsForPrinter(
          url, ID(), m_local_printer.OptionValue(kQuenRetrieveKeyTagName, ""), found, answer.enabled,
          answer.email_address, answer.enabled_time) != SERVICE_OK) {
    return false;
  }
  if (found) {
    SKY_LOG(debug) << "Printer " << Name() << " has found in email print service. "
                   << "enabled=" << (answer.enabled ? 1 : 0) << " email_address=" << answer.email_address;
  }
  return true;
}

void Printer::ApplyEPrintSettings(const EPrintSettings& answer) {
  m_eprint_settings.enabled = answer.enabled;
  m_eprint_settings.email_address = answer.email_address;
  m_eprint_settings.enabled_time = answer.enabled_time;
  m_delegate->OnEPrintSettingsChanged();
}

void Printer::UpdateEPrintSettings() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  bool found = false;
  EPrintSettings answer;
  if (!RetrieveEPrintSettings(found, answer) || !found) return;
  ApplyEPrintSettings(answer);
  m_eprint_initialized = true;
}

void Printer::InitializeToEPrintService() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (m_eprint_initialized) {
    UpdateEPrintSettings();
    return;
  }
  bool found = false;
  EPrintSettings answer;
  if (!RetrieveEPrintSettings(found, answer)) return;
  if (found) {
    if (answer.enabled) ApplyEPrintSettings(answer);
    m_eprint_initialized = true;
    return;
  }
  const std::string register_key = m_local_printer.OptionValue(kQuenRegisterKeyTagName, "");
  const std::string url = EPrintServiceUrl();
  const int result = ServiceProxy::GetInstance().RegisterPrinterToEmailPrint(
      url, m_local_printer.OptionValue(kTavexServiceNumberTagName, "0000000"), register_key, ID(),
      m_local_printer.OptionValue(kPrinterPIDTagName, ""), m_local_printer.OptionValue(kPrinterModelNameTagName, ""));
  if (result != SERVICE_OK) {
    SKY_LOG(debug) << "Failed to register the printer to tavex eprint service. Will try later. Printer: " << Name()
                   << "service url: " << url;
    return;
  }
  m_eprint_initialized = true;
  SKY_LOG(debug) << "Succeed to register the printer to tavex eprint service. Printer: " << Name()
                 << " service url: " << url;
}

void Printer::DeleteFromEPrintService() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  const std::string register_key = m_local_printer.OptionValue(kQuenRegisterKeyTagName, "");
  const std::string url = EPrintServiceUrl();
  if (register_key.empty() || url.empty()) return;
  m_eprint_settings.enabled = false;
  const int result = ServiceProxy::GetInstance().DeletePrinterFromEmailPrint(
      url, ID(), m_local_printer.OptionValue(kQuenDeleteKeyTagName, ""));
  if (result != SERVICE_OK) {
    SKY_LOG(warning) << "Failed to remove the printer " << Name() << " from eprint service";
  } else {
    SKY_LOG(debug) << "Successfully remove the printer " << Name() << " from eprint service";
  }
  m_delegate->OnEPrintSettingsChanged();
}

void Printer::UpdateToEPrintService() {
  base::LogTraceFunction trace_scope(__func__, -1, "");
  if (m_eprint_updated) return;
  const std::string register_key = m_local_printer.OptionValue(kQuenRegisterKeyTagName, "");
  const std::string serial = m_local_printer.OptionValue(kTavexServiceNumberTagName, "");
  const std::string product_id = m_local_printer.OptionValue(kPrinterPIDTagName, "");
  const std::string model = m_local_printer.OptionValue(kPrinterModelNameTagName, "");
  const std::string url = EPrintServiceUrl();
  if (register_key.empty() || serial.empty() || product_id.empty() || model.empty() || url.empty()) return;
  if (ServiceProxy::GetInstance().UpdatePrinterToEmailPrint(url, register_key, ID(), serial, product_id, model) !=
      SERVICE_OK) {
    SKY_LOG(debug) << "Faield to update printer " << Name() << " to Tavex eprint servie. Will try next time.";
    return;
  }
  SKY_LOG(debug) << "Succeed to update printer to tavex eprint service. Printer: " << Name();
  m_eprint_updated = true;
}

}  // namespace aio
