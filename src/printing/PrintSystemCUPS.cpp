#include "printing/PrintSystemCUPS.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <json/json.h>

#include "base/Callback.h"
#include "base/FileSystemTool.h"
#include "base/LogText.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/StringUtility.h"
#include "printing/CupsConnection.h"
#include "printing/PDFInfoHelper.h"
#include "printing/PrintWatchersCUPS.h"
#include "service/JobStatus.h"

namespace aio {

const char kTicketOrientation[] = "orientation-requested";
const char kTicketPageSize[] = "PageSize";
const char kTicketMedia[] = "media";
const char kTagPaperSizeAuto[] = "PaperSizeAuto";
const char kPaper4x6Borderless[] = "Photo4x6Borderless";

namespace {

const char kLandscape[] = "4";
const size_t kMaxTitleBytes = 255;
// How many of a ticket's dropped options the log names.
const size_t kDroppedOptionsNamed = 5;

// Removes the document file when the spooling ends, whichever way it ends.
class FileRemover {
 public:
  explicit FileRemover(const boost::filesystem::path& path) : m_path(path.string()) {}
  ~FileRemover() {
    if (!m_path.empty()) base::FileSystemTool::RemoveFile(m_path);
  }

 private:
  std::string m_path;
};

int StatusForIppState(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_PROCESSING:
      return JOB_STATUS_IN_PROGRESS;
    case IPP_JSTATE_ABORTED:
      return JOB_STATUS_ERROR;
    case IPP_JSTATE_COMPLETED:
      return JOB_STATUS_DONE;
    default:
      return JOB_STATUS_OTHER;
  }
}

}  // namespace

PrintSystem* PrintSystem::CreateInstance() { return new PrintSystemCUPS(); }

PrintSystemCUPS::PrintSystemCUPS() : PrintSystemCUPS(PrintBackend::CreateInstance(), CupsPeriods()) {}

PrintSystemCUPS::PrintSystemCUPS(PrintBackend* backend, const CupsPeriods& periods)
    : m_backend(backend), m_periods(periods), m_alive(std::make_shared<bool>(true)) {
  m_backend->SetStallLimit(m_periods.stall_limit_ms);
}

PrintSystemCUPS::~PrintSystemCUPS() {
  *m_alive = false;
  m_job_ends.StopReading();
}

bool PrintSystemCUPS::Init() {
  // One refresh sequence: a second Init does not start another.
  if (!m_initialized) {
    UpdatePrinters();
    JobEndsCUPS::Settings settings;
    settings.interval_ms = m_periods.job_events_poll_ms;
    settings.say_failure_after_ms = m_periods.job_events_failure_said_ms;
    settings.lease_seconds = m_periods.job_events_lease_s;
    settings.unsubscribed_bound_ms = m_periods.job_events_unsubscribed_ms;
    settings.stall_limit_ms = m_periods.stall_limit_ms;
    // An end read is looked at now by the job checks, not at their next pass.
    base::MessageLoop* loop = base::MessageLoop::Current();
    std::shared_ptr<bool> alive = m_alive;
    m_job_ends.StartReading(settings, [this, loop, alive] {
      if (loop == nullptr) return;
      loop->PostTask(base::Callback([this, alive] {
        if (*alive) RunChecks(m_job_checks, alive);
      }));
    });
  }
  m_initialized = true;
  return true;
}

namespace {

// Whether two listings name the same printers with the same type bits and change times.
bool SameListing(const std::map<std::string, PrinterState>& a, const std::map<std::string, PrinterState>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.printer_type != j->second.printer_type ||
        i->second.config_change_time != j->second.config_change_time ||
        i->second.state_change_time != j->second.state_change_time) {
      return false;
    }
  }
  return true;
}

// CUPS keeps change times in seconds: a listing tells every later change only when its clock has
// moved past all of them.
bool Settled(const std::map<std::string, PrinterState>& listing) {
  for (const auto& entry : listing) {
    const PrinterState& state = entry.second;
    if (state.config_change_time <= 0 || state.state_change_time <= 0) return false;
    const long now = state.server_time > 0 ? state.server_time : static_cast<long>(std::time(nullptr));
    if (now <= std::max(state.config_change_time, state.state_change_time) + 1) return false;
  }
  return true;
}

}  // namespace

void PrintSystemCUPS::UpdatePrinters() {
  std::map<std::string, PrinterState> listing;
  const bool listed = m_backend->GetPrinterStates(listing);
  const bool unchanged = listed && m_last_update_succeeded && m_listing_settled && SameListing(listing, m_listing) &&
                         m_refreshes_without_enumeration + 1 < kEnumerateEvery;
  if (unchanged) {
    ++m_refreshes_without_enumeration;
  } else {
    m_refreshes_without_enumeration = 0;
    std::vector<PrinterBasicInfo> printers;
    m_last_update_succeeded = m_backend->EnumeratePrinters(printers);
    if (m_last_update_succeeded) {
      m_printers.swap(printers);
    } else {
      SKY_LOG(warning) << "CUPS: Printer list not refreshed; keeping the last one";
    }
    SKY_LOG(debug) << "CUPS: Updated printer list. Number of printers: " << m_printers.size();
  }
  m_listing_settled = listed && m_last_update_succeeded && Settled(listing);
  if (listed) m_listing = listing;

  base::MessageLoop* loop = base::MessageLoop::Current();
  if (loop == nullptr) return;
  std::shared_ptr<bool> alive = m_alive;
  loop->PostDelayedTask(base::Callback([this, alive] {
                          if (*alive) UpdatePrinters();
                        }),
                        m_periods.printer_list_refresh_ms);
  // Same period: the printer checks follow the refresh on its listing, one wake-up and one listing.
  if (m_periods.printer_poll_ms == m_periods.printer_list_refresh_ms && !m_printer_checks.empty() && !m_in_pass) {
    RunPrinterChecks(&listing, listed);
  }
}

bool PrintSystemCUPS::EnumeratePrinters(std::vector<PrinterBasicInfo>& printers) {
  printers = m_printers;
  return m_initialized;
}

bool PrintSystemCUPS::GetPrinterInfo(const std::string& printer_name, PrinterBasicInfo& info) {
  for (const PrinterBasicInfo& printer : m_printers) {
    if (printer.printer_name == printer_name) {
      info = printer;
      return true;
    }
  }
  return false;
}

bool PrintSystemCUPS::GetPrinterCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) {
  return m_backend->GetPrinterCapsAndDefaults(printer_name, caps);
}

bool PrintSystemCUPS::IsValidPrinter(const std::string& printer_name) {
  PrinterState state;
  return GetPrinterState(printer_name, state) && state.exists;
}

bool PrintSystemCUPS::CheckPrinterExists(const std::string& printer_name, bool& exists) {
  PrinterState state;
  if (!GetPrinterState(printer_name, state)) return false;
  exists = state.exists;
  return true;
}

bool PrintSystemCUPS::GetPrinterState(const std::string& printer_name, PrinterState& state) {
  if (!m_in_pass) return m_backend->GetPrinterState(printer_name, state);
  if (!m_pass_listed) return false;
  auto it = m_pass_states.find(printer_name);
  state = it == m_pass_states.end() ? PrinterState() : it->second;
  return true;
}

namespace {
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void PrintSystemCUPS::RunChecks(Checks& checks, const std::shared_ptr<bool>& alive) {
  Checks running;
  running.swap(checks);
  Checks kept;
  for (PeriodicCheck& entry : running) {
    if (!*alive) return;
    if (*entry.generation != entry.expected) continue;
    // The check may stop or delete its watcher; the generation tells.
    if (entry.check() && *entry.generation == entry.expected) kept.push_back(std::move(entry));
  }
  if (!*alive) return;
  // Checks added while these ran come after them.
  kept.insert(kept.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
  checks.swap(kept);
}

void PrintSystemCUPS::AddJobCheck(const std::shared_ptr<uint64_t>& generation, Check check) {
  m_job_checks.push_back(PeriodicCheck{generation, *generation, std::move(check)});
  if (m_job_timer_pending) return;
  base::MessageLoop* loop = base::MessageLoop::Current();
  if (loop == nullptr) return;
  m_job_timer_pending = true;
  std::shared_ptr<bool> alive = m_alive;
  loop->PostDelayedTask(base::Callback([this, alive] {
                          if (*alive) RunJobChecks();
                        }),
                        m_periods.job_status_poll_ms);
}

void PrintSystemCUPS::RunJobChecks() {
  m_job_timer_pending = false;
  std::shared_ptr<bool> alive = m_alive;
  RunChecks(m_job_checks, alive);
  if (!*alive || m_job_checks.empty() || m_job_timer_pending) return;
  base::MessageLoop* loop = base::MessageLoop::Current();
  if (loop == nullptr) return;
  m_job_timer_pending = true;
  loop->PostDelayedTask(base::Callback([this, alive] {
                          if (*alive) RunJobChecks();
                        }),
                        m_periods.job_status_poll_ms);
}

void PrintSystemCUPS::ExpectJob(int job_id, const std::string& uuid) { m_job_ends.Know(job_id, uuid); }

void PrintSystemCUPS::SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stop) {
  m_stop = stop;
  m_backend->SetStopFlag(stop);
  m_job_ends.SetStopFlag(stop);
}

void PrintSystemCUPS::AddPrinterCheck(const std::shared_ptr<uint64_t>& generation, Check check, bool soon) {
  m_printer_checks.push_back(PeriodicCheck{generation, *generation, std::move(check)});
  SchedulePrinterPass(soon ? m_periods.printer_first_check_ms : m_periods.printer_poll_ms);
}

void PrintSystemCUPS::SchedulePrinterPass(int delay_ms) {
  const int64_t due = SteadyMs() + delay_ms;
  if (m_pass_pending && m_pass_due_ms <= due) return;
  base::MessageLoop* loop = base::MessageLoop::Current();
  if (loop == nullptr) return;
  m_pass_pending = true;
  m_pass_due_ms = due;
  const uint64_t token = ++m_pass_token;
  std::shared_ptr<bool> alive = m_alive;
  loop->PostDelayedTask(base::Callback([this, alive, token] {
                          if (*alive && token == m_pass_token) RunPrinterChecks();
                        }),
                        delay_ms);
}

void PrintSystemCUPS::RunPrinterChecks(const std::map<std::string, PrinterState>* listing, bool listed) {
  m_pass_pending = false;
  ++m_pass_token;  // a pass still pending is this one
  std::shared_ptr<bool> alive = m_alive;
  m_in_pass = true;
  if (listing != nullptr) {
    m_pass_states = *listing;
    m_pass_listed = listed;
  } else {
    m_pass_listed = m_backend->GetPrinterStates(m_pass_states);
  }
  RunChecks(m_printer_checks, alive);
  if (!*alive) return;
  m_in_pass = false;
  m_pass_states.clear();
  if (!m_printer_checks.empty()) SchedulePrinterPass(m_periods.printer_poll_ms);
}

bool PrintSystemCUPS::ParsePrintTicket(const std::string& ticket, std::map<std::string, std::string>* options) {
  options->clear();
  SKY_LOG(trace) << "Try to parse the print ticket=>" << base::LogText(ticket);
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(ticket.data(), ticket.data() + ticket.size(), &root, &errors)) {
      SKY_LOG(error) << "CUPS: The print ticket is not JSON: " << base::LogText(errors);
      return false;
    }
    if (root.isNull()) return true;
    if (!root.isObject()) {
      SKY_LOG(error) << "CUPS: The print ticket is not a JSON object";
      return false;
    }
    for (const std::string& name : root.getMemberNames()) {
      const Json::Value& value = root[name];
      if (value.isString()) (*options)[name] = value.asString();
    }
    return true;
  } catch (const std::exception& e) {
    SKY_LOG(error) << "CUPS: The print ticket can't be read: " << e.what();
    options->clear();
    return false;
  }
}

bool PrintSystemCUPS::BuildPrintOptions(const JobItem& item, const std::function<bool(const std::string&)>& printer_defines,
                                        const std::function<bool()>& is_landscape_pdf,
                                        const std::function<std::string()>& default_paper,
                                        std::map<std::string, std::string>& options) {
  if (!ParsePrintTicket(item.ticket, &options)) return false;
  // One line per job however many options its ticket drops (a ticket may name any number): their
  // count and the first few names.
  std::size_t not_printing = 0;
  std::size_t unclean = 0;
  std::string names;
  for (auto it = options.begin(); it != options.end();) {
    if (IsOptionNotTaken(it->first) || (!IsPrintingOption(it->first) && !printer_defines(it->first))) {
      ++not_printing;
    } else if (!IsCleanOptionText(it->first) || !IsCleanOptionText(it->second)) {
      // No CUPS option name or value holds a control character, and cleaning one could change what
      // it asks for: it is dropped whole.
      ++unclean;
    } else {
      ++it;
      continue;
    }
    if (not_printing + unclean <= kDroppedOptionsNamed) {
      names += (names.empty() ? "" : ", ") + base::LogText(it->first, 64);
    }
    it = options.erase(it);
  }
  if (not_printing + unclean > 0) {
    const std::size_t dropped = not_printing + unclean;
    const std::string text =
        "CUPS: " + std::to_string(dropped) + " of the ticket's options not passed on (" +
        std::to_string(not_printing) + " do not set how the job prints on this queue, " + std::to_string(unclean) +
        " hold control characters or are not UTF-8): " + names +
        (dropped > kDroppedOptionsNamed ? " and " + std::to_string(dropped - kDroppedOptionsNamed) + " more" : "");
    if (unclean > 0) {
      SKY_LOG(warning) << text;
    } else {
      SKY_LOG(info) << text;
    }
  }
  if (PrintSystem::IsPDFContentType(item.content_type) && options.count(kTicketOrientation) == 0 &&
      is_landscape_pdf()) {
    options[kTicketOrientation] = kLandscape;
  }
  auto page_size = options.find(kTicketPageSize);
  if (page_size != options.end()) options[kTicketMedia] = page_size->second;
  if (item.HasTag(kTagPaperSizeAuto)) {
    std::string paper = PrintSystem::IsSupportedContentType(item.content_type) ? kPaper4x6Borderless : default_paper();
    options[kTicketPageSize] = paper;
    options[kTicketMedia] = paper;
  }
  return true;
}

std::string PrintSystemCUPS::SanitizeJobTitle(const std::string& title) {
  std::string out;
  size_t i = 0;
  while (i < title.size()) {
    uint32_t code = 0;
    size_t length = base::Utf8SequenceAt(title, i, code);
    std::string piece;
    if (length == 0) {
      piece = "?";
      length = 1;
    } else if (base::IsControlCode(code)) {
      piece = " ";
    } else {
      piece = title.substr(i, length);
    }
    if (out.size() + piece.size() > kMaxTitleBytes) break;
    out += piece;
    i += length;
  }
  return out;
}

namespace {

using IppResponse = std::unique_ptr<ipp_t, void (*)(ipp_t*)>;

// The operation attributes every job request of this connector carries.
ipp_t* NewJobRequest(ipp_op_t op, const std::string& printer_uri) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

const char* const kJobAttributes[] = {"job-id", "job-uuid", "job-state", "number-of-documents", "job-printer-uri",
                                      "job-originating-user-name", "job-k-octets"};

// The request's failure for the log; unreachable as the connection tells it.
void NoteFailure(const char* what, const std::string& printer_name, const CupsConnection& http, bool& unreachable) {
  unreachable = http.Unreachable();
  SKY_LOG(error) << what << " printer: " << base::LogText(printer_name) << ": " << http.Failure()
                 << (unreachable ? " (CUPS not reached; tried again later)" : "");
}

// The job's uuid as CUPS holds it; empty when it cannot be had.
std::string AskJobUuid(CupsConnection& http, const std::string& printer_uri, int job_id) {
  ipp_t* request = NewJobRequest(IPP_OP_GET_JOB_ATTRIBUTES, printer_uri);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-uuid");
  IppResponse response(http.Do(request, "/"), ippDelete);
  ipp_attribute_t* attr = response ? ippFindAttribute(response.get(), "job-uuid", IPP_TAG_URI) : nullptr;
  const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return text ? text : "";
}

// One job's attributes, from the attribute after first up to the group's end (an attribute without a
// name, or the end). Answers the attribute that ends the group.
ipp_attribute_t* ReadJob(ipp_t* response, ipp_attribute_t* first, int& job_id, std::string& resource,
                         std::string& owner, PrintJobDetails& details) {
  ipp_attribute_t* attr = first;
  int k_octets = -1;
  for (; attr != nullptr && ippGetName(attr) != nullptr; attr = ippNextAttribute(response)) {
    const std::string name = ippGetName(attr);
    const ipp_tag_t tag = ippGetValueTag(attr);
    if (name == "job-id" && tag == IPP_TAG_INTEGER) {
      job_id = ippGetInteger(attr, 0);
    } else if (name == "job-uuid" && tag == IPP_TAG_URI) {
      const char* text = ippGetString(attr, 0, nullptr);
      details.uuid = text ? text : "";
    } else if (name == "job-state" && tag == IPP_TAG_ENUM) {
      details.platform_status = ippGetInteger(attr, 0);
    } else if (name == "number-of-documents" && tag == IPP_TAG_INTEGER) {
      details.documents = ippGetInteger(attr, 0);
    } else if (name == "job-k-octets" && tag == IPP_TAG_INTEGER) {
      k_octets = ippGetInteger(attr, 0);
    } else if (name == "job-printer-uri" && tag == IPP_TAG_URI) {
      char scheme[32], userpass[256], host[256], path[1024];
      int port = 0;
      const char* uri = ippGetString(attr, 0, nullptr);
      if (uri != nullptr && httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), userpass,
                                            sizeof(userpass), host, sizeof(host), &port, path,
                                            sizeof(path)) >= HTTP_URI_STATUS_OK) {
        resource = path;
      }
    } else if (name == "job-originating-user-name" && tag == IPP_TAG_NAME) {
      const char* text = ippGetString(attr, 0, nullptr);
      owner = text ? text : "";
    }
  }
  details.status = StatusForIppState(details.platform_status);
  details.ended = details.platform_status >= IPP_JSTATE_CANCELED;
  // An ended job keeps no document, but its size says whether it ever got one.
  details.ended_without_document = details.ended && k_octets == 0;
  details.ended_with_document = details.ended && k_octets > 0;
  return attr;
}

}  // namespace

bool PrintSystemCUPS::IsCleanOptionText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t length = base::Utf8SequenceAt(text, i, code);
    if (length == 0 || base::IsControlCode(code)) return false;
    i += length;
  }
  return true;
}

bool PrintSystemCUPS::IsOptionNotTaken(const std::string& name) {
  // The uuid, ids and URIs are what the connector tells its jobs by; the user names and accounts make
  // another user the job's owner; job-hold-until holds it (for good with "indefinite"); the job's
  // name is its cleaned title; document-format and raw send the document to the device as it is.
  static const char* const kNotTaken[] = {
      "job-uuid",  "job-id",  "job-uri", "job-printer-uri", "printer-uri", "job-state", "job-state-reasons",
      "job-state-message", "job-more-info", "job-message-from-operator", "requesting-user-name",
      "job-hold-until", "job-name", "raw"};
  static const char* const kNotTakenPrefixes[] = {"job-originating-", "job-account", "document-"};
  for (const char* not_taken : kNotTaken) {
    if (strcasecmp(name.c_str(), not_taken) == 0) return true;
  }
  for (const char* prefix : kNotTakenPrefixes) {
    if (strncasecmp(name.c_str(), prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

bool PrintSystemCUPS::IsPrintingOption(const std::string& name) {
  static const char* const kPrinting[] = {
      // IPP's job template attributes (less job-hold-until and job-priority).
      "copies", "finishings", "job-sheets", "media", "media-col", "media-source", "media-type",
      "multiple-document-handling", "number-up", "orientation-requested", "output-bin", "page-ranges",
      "print-color-mode", "print-content-optimize", "print-quality", "print-rendering-intent",
      "print-scaling", "printer-resolution", "sides",
      // The CUPS filters' own options.
      "collate", "fit-to-page", "landscape", "mirror", "natural-scaling", "number-up-layout", "outputorder",
      "page-border", "page-set", "ppi", "position", "scaling", "brightness", "gamma", "hue", "saturation",
      "cpi", "lpi", "columns", "page-left", "page-right", "page-top", "page-bottom", "prettyprint", "wrap",
      // The ticket's paper, which also sets media.
      kTicketPageSize};
  for (const char* printing : kPrinting) {
    if (strcasecmp(name.c_str(), printing) == 0) return true;
  }
  return false;
}

std::set<std::string> PrintSystemCUPS::PpdOptionNames(const std::string& ppd) {
  std::set<std::string> names;
  std::istringstream lines(ppd);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t start = 0;
    if (line.rfind("*OpenUI *", 0) == 0) {
      start = 9;
    } else if (line.rfind("*JCLOpenUI *", 0) == 0) {
      start = 12;
    } else {
      continue;
    }
    const std::size_t end = line.find_first_of("/: \t\r", start);
    if (end != std::string::npos && end > start) names.insert(line.substr(start, end - start));
  }
  return names;
}

int PrintSystemCUPS::CreateJob(const std::string& printer_name, const JobItem& item, std::string& uuid,
                               bool& unreachable) {
  unreachable = false;
  uuid.clear();
  SKY_LOG(debug) << "Try to print a job. printer: " << base::LogText(printer_name) << " file : "
                 << base::LogText(item.file_path.string()) << " ticket: " << base::LogText(item.ticket);
  std::map<std::string, std::string> options;
  const std::string path = item.file_path.string();
  // The options the queue's driver defines, read from its PPD once a ticket names an option that is
  // not a printing option; without the PPD only the printing options pass.
  std::optional<std::set<std::string>> printer_options;
  auto printer_defines = [this, &printer_name, &printer_options](const std::string& name) {
    if (!printer_options) {
      printer_options.emplace();
      PrinterCapsAndDefaults caps;
      if (m_backend && m_backend->GetPrinterCapsAndDefaults(printer_name, caps)) {
        for (const std::string& defined : PpdOptionNames(caps.capabilities)) {
          printer_options->insert(base::StringUtility::ToLower(defined));
        }
      }
    }
    // CUPS matches option names without regard to case ("duplex" sets Duplex).
    return printer_options->count(base::StringUtility::ToLower(name)) > 0;
  };
  if (!BuildPrintOptions(
          item, printer_defines, [this, &path] { return PDFInfoHelper::IsLandscapePDF(path, m_stop.get()); }, [] { return GetUserDefaultPaperSize(); },
          options)) {
    SKY_LOG(error) << "CUPS: Job not spooled: its print ticket can't be read. printer: "
                   << base::LogText(printer_name);
    return 0;
  }
  // Events are read first: a server that started afresh meanwhile is known before the new job is. A
  // CUPS that did not answer that read is not asked again now: one cut makes the try unreachable.
  std::string silent;
  if (!m_job_ends.Read(&silent) && !silent.empty()) {
    unreachable = true;
    SKY_LOG(error) << "Failed to print job. printer: " << base::LogText(printer_name)
                   << ": the job events can't be read, " << silent << " (CUPS not reached; tried again later)";
    return 0;
  }
  // A job made for an earlier hand-over whose uuid never came is cancelled before another is made.
  if (!CancelUnnamed()) {
    unreachable = true;
    SKY_LOG(error) << "Failed to print job. printer: " << base::LogText(printer_name)
                   << " an earlier job without its uuid can't be cancelled yet";
    return 0;
  }
  CupsConnection http(m_stop.get(), m_periods.stall_limit_ms);
  if (http.get() == nullptr) {
    unreachable = true;
    SKY_LOG(error) << "Failed to print job. printer: " << base::LogText(printer_name) << " cannot connect";
    return 0;
  }
  const std::string printer_uri = PrinterUri(printer_name);
  ipp_t* request = NewJobRequest(IPP_OP_CREATE_JOB, printer_uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, SanitizeJobTitle(item.title).c_str());
  cups_option_t* cups_options = nullptr;
  int num_options = 0;
  for (const auto& option : options) {
    num_options = cupsAddOption(option.first.c_str(), option.second.c_str(), num_options, &cups_options);
  }
  cupsEncodeOptions2(request, num_options, cups_options, IPP_TAG_OPERATION);
  cupsEncodeOptions2(request, num_options, cups_options, IPP_TAG_JOB);
  cupsFreeOptions(num_options, cups_options);
  const std::string resource = "/printers/" + printer_name;
  IppResponse response(http.Do(request, resource.c_str()), ippDelete);
  ipp_attribute_t* id_attr =
      response && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE
          ? ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER)
          : nullptr;
  if (id_attr == nullptr) {
    NoteFailure("Failed to print job.", printer_name, http, unreachable);
    return 0;
  }
  const int job_id = ippGetInteger(id_attr, 0);
  ipp_attribute_t* uuid_attr = ippFindAttribute(response.get(), "job-uuid", IPP_TAG_URI);
  uuid = uuid_attr ? ippGetString(uuid_attr, 0, nullptr) : AskJobUuid(http, printer_uri, job_id);
  if (uuid.empty()) {
    // Without its uuid the job could not be told from another later: it never gets its document, and
    // is cancelled now, or (CUPS silent: not asked again in this try) before the next job is made.
    NoteFailure("CUPS: The new job's uuid can't be had.", printer_name, http, unreachable);
    m_unnamed_jobs.emplace_back(job_id, printer_name);
    if (!unreachable) CancelUnnamed();
    unreachable = true;
    return 0;
  }
  m_job_ends.Know(job_id, uuid);
  m_job_ends.Flush();
  SKY_LOG(debug) << "CUPS: Job created, id: " << job_id;
  return job_id;
}

bool PrintSystemCUPS::SendDocument(const std::string& printer_name, int job_id, const JobItem& item,
                                   bool& unreachable) {
  unreachable = false;
  FileRemover remover(item.file_path);
  CupsConnection http(m_stop.get(), m_periods.stall_limit_ms);
  if (http.get() == nullptr) {
    unreachable = true;
    SKY_LOG(error) << "Failed to send the document of job " << job_id << ". printer: " << base::LogText(printer_name)
                   << " cannot connect";
    return false;
  }
  ipp_t* request = NewJobRequest(IPP_OP_SEND_DOCUMENT, PrinterUri(printer_name));
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_AUTO);
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  const std::string resource = "/printers/" + printer_name;
  IppResponse response(http.DoWithFile(request, resource.c_str(), item.file_path.string()), ippDelete);
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    NoteFailure("Failed to send the document of a job.", printer_name, http, unreachable);
    // The whole document went, only the answer did not come: CUPS may still take it once it answers
    // again. The job is not counted as one without its document until CUPS has had time to.
    if (unreachable && http.DocumentWritten()) m_documents_on_the_way[job_id].reset();
    return false;
  }
  SKY_LOG(debug) << "CUPS: Job spooled, id: " << job_id;
  // Read up to the job's creation, off the road to its printing: a server that stops now leaves no
  // unread event behind.
  m_job_ends.Read();
  return true;
}

PrintSystemCUPS::Cancelled PrintSystemCUPS::Cancel(const std::string& printer_name, int job_id) {
  CupsConnection http(m_stop.get(), m_periods.stall_limit_ms);
  ipp_t* request = NewJobRequest(IPP_OP_CANCEL_JOB, PrinterUri(printer_name));
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  IppResponse response(http.Do(request, "/jobs/"), ippDelete);
  const ipp_status_t status = cupsLastError();
  // Not possible: the job has ended already.
  if (response && (status <= IPP_STATUS_OK_EVENTS_COMPLETE || status == IPP_STATUS_ERROR_NOT_POSSIBLE)) {
    return Cancelled::kYes;
  }
  SKY_LOG(warning) << "CUPS: Job " << job_id << " of " << base::LogText(printer_name)
                   << " can't be cancelled: " << http.Failure();
  return http.Unreachable() ? Cancelled::kNotReached : Cancelled::kRefused;
}

bool PrintSystemCUPS::CancelUnnamed() {
  for (auto it = m_unnamed_jobs.begin(); it != m_unnamed_jobs.end();) {
    // Only a job still waiting for its document can be the one made: a job of that id that has one
    // (a server started afresh on an emptied spool gives ids again) is another's.
    PrintJobDetails details;
    const JobLookup lookup = AskJob(it->second, it->first, true, details);
    if (lookup == JobLookup::kFailed) return false;
    if (lookup == JobLookup::kFound && details.documents == 0 && !details.ended) {
      if (Cancel(it->second, it->first) == Cancelled::kNotReached) return false;
      SKY_LOG(info) << "CUPS: Job " << it->first << ", made without its uuid, is cancelled";
    }
    it = m_unnamed_jobs.erase(it);
  }
  return true;
}

bool PrintSystemCUPS::CancelJob(const std::string& printer_name, int job_id) {
  return Cancel(printer_name, job_id) == Cancelled::kYes;
}

int PrintSystemCUPS::SpoolPrintJob(const std::string& printer_name, const JobItem& item) {
  bool unreachable = false;
  return SpoolPrintJob(printer_name, item, unreachable);
}

int PrintSystemCUPS::SpoolPrintJob(const std::string& printer_name, const JobItem& item, bool& unreachable) {
  FileRemover remover(item.file_path);
  std::string uuid;
  const int job_id = CreateJob(printer_name, item, uuid, unreachable);
  if (job_id <= 0) return 0;
  if (!SendDocument(printer_name, job_id, item, unreachable)) {
    CancelJob(printer_name, job_id);  // without its document it would never print anyway
    return 0;
  }
  return job_id;
}

bool PrintSystemCUPS::GetJobDetails(const std::string& printer_name, int job_id, PrintJobDetails& details) {
  return AskJob(printer_name, job_id, false, details) == JobLookup::kFound;
}

JobLookup PrintSystemCUPS::LookupJob(const std::string& printer_name, int job_id, PrintJobDetails& details) {
  return AskJob(printer_name, job_id, true, details);
}

JobLookup PrintSystemCUPS::AskJob(const std::string& printer_name, int job_id, bool any_queue,
                                  PrintJobDetails& details) {
  if (!m_initialized) return JobLookup::kFailed;
  // Asks for this one job: the cost does not grow with the server's job history.
  CupsConnection http(m_stop.get(), m_periods.stall_limit_ms);
  if (http.get() == nullptr) {
    SKY_LOG(error) << "CUPS: Error getting jobs from CUPS server. Printer: " << base::LogText(printer_name)
                   << " Error: cannot connect";
    return JobLookup::kFailed;
  }
  // Asked by the job's URI, not through the printer: a job moved to another queue is still found (for
  // LookupJob, whose caller tells by the uuid whether it is the job meant).
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, JobUri(job_id).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kJobAttributes) / sizeof(kJobAttributes[0])), nullptr, kJobAttributes);
  IppResponse response(http.Do(request, "/"), ippDelete);
  const ipp_status_t status = cupsLastError();
  bool found = false;
  PrintJobDetails found_details;
  if (response && status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* first = ippFirstAttribute(response.get());
    while (first != nullptr && ippGetGroupTag(first) != IPP_TAG_JOB) first = ippNextAttribute(response.get());
    int id = job_id;
    std::string resource, owner;
    ReadJob(response.get(), first, id, resource, owner, found_details);
    found = found_details.platform_status != 0 && (any_queue || resource == "/printers/" + printer_name) &&
            (owner.empty() || owner == cupsUser());
  } else if (status != IPP_STATUS_ERROR_NOT_FOUND) {
    SKY_LOG(error) << "CUPS: Job " << job_id << " of " << base::LogText(printer_name)
                   << " can't be looked at: " << http.Failure() << "; it is looked at again later";
    return JobLookup::kFailed;
  }
  if (!found && status == IPP_STATUS_ERROR_NOT_FOUND) {
    switch (m_job_ends.EndOf(job_id, found_details)) {
      case JobEndsCUPS::End::kEnded:
        // Dropped by a server that keeps no job history once the job ended; its end was told as it came.
        m_documents_on_the_way.erase(job_id);
        found_details.status = StatusForIppState(found_details.platform_status);
        found_details.end_from_event = true;
        SKY_LOG(debug) << "CUPS: Job " << job_id << " is no longer kept; it ended in state "
                       << found_details.platform_status;
        details = found_details;
        return JobLookup::kFound;
      case JobEndsCUPS::End::kCannotTell:
        // Its end may still be told by the events: no news of it yet.
        return JobLookup::kFailed;
      case JobEndsCUPS::End::kNone:
        break;
    }
  }
  if (!found) {
    m_documents_on_the_way.erase(job_id);
    SKY_LOG(warning) << "CUPS: Job not found for: " << base::LogText(printer_name) << " job_id: " << job_id;
    return JobLookup::kNotFound;
  }
  found_details.document_on_the_way = OnTheWay(job_id, found_details);
  m_job_ends.Seen(job_id, found_details.uuid, found_details.ended ? found_details.platform_status : 0);
  m_job_ends.Flush();
  details = found_details;
  SKY_LOG(debug) << "CUPS: Job details for " << base::LogText(printer_name) << " job_id: " << job_id
                 << " job status: " << details.status;
  return JobLookup::kFound;
}

bool PrintSystemCUPS::OnTheWay(int job_id, const PrintJobDetails& found) {
  const auto sent = m_documents_on_the_way.find(job_id);
  if (sent == m_documents_on_the_way.end()) return false;
  if (found.documents > 0 || found.ended) {
    m_documents_on_the_way.erase(sent);
    return false;
  }
  // CUPS answers: it takes a document that reached it first, so the wait is counted from here.
  const auto now = std::chrono::steady_clock::now();
  if (!sent->second) sent->second = now;
  return now - *sent->second < std::chrono::milliseconds(kDocumentOnTheWayMs);
}

bool PrintSystemCUPS::DocumentMayHaveGone(int job_id) { return m_documents_on_the_way.count(job_id) > 0; }

bool PrintSystemCUPS::ListJobs(const std::string& printer_name, int first_job_id,
                               std::map<int, PrintJobDetails>& jobs) {
  jobs.clear();
  CupsConnection http(m_stop.get(), m_periods.stall_limit_ms);
  if (http.get() == nullptr) {
    SKY_LOG(error) << "CUPS: Error getting jobs from CUPS server. Printer: " << base::LogText(printer_name)
                   << " Error: cannot connect";
    return false;
  }
  ipp_t* request = NewJobRequest(IPP_OP_GET_JOBS, PrinterUri(printer_name));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  if (first_job_id > 1) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", first_job_id);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kJobAttributes) / sizeof(kJobAttributes[0])), nullptr, kJobAttributes);
  IppResponse response(http.Do(request, "/"), ippDelete);
  const ipp_status_t status = cupsLastError();
  // Not found: a queue without any job.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return true;
  if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    SKY_LOG(error) << "CUPS: The jobs of " << base::LogText(printer_name) << " can't be listed: " << http.Failure()
                   << "; they are listed again later";
    return false;
  }
  const std::string user = cupsUser();
  // One attribute group per job, separated by an attribute without a name.
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;) {
    if (ippGetGroupTag(attr) != IPP_TAG_JOB) {
      attr = ippNextAttribute(response.get());
      continue;
    }
    int id = 0;
    std::string resource, owner;
    PrintJobDetails details;
    attr = ReadJob(response.get(), attr, id, resource, owner, details);
    if (id > 0 && (owner.empty() || owner == user)) {
      m_job_ends.Seen(id, details.uuid, details.ended ? details.platform_status : 0);
      jobs[id] = details;
    }
    if (attr != nullptr) attr = ippNextAttribute(response.get());
  }
  m_job_ends.Flush();
  return true;
}

PrintSystem::PrintServerWatcher* PrintSystemCUPS::CreatePrintServerWatcher() {
  return new PrintServerWatcherCUPS(this);
}

PrintSystem::PrinterWatcher* PrintSystemCUPS::CreatePrinterWatcher(const std::string& printer_name) {
  return new PrinterWatcherCUPS(this, printer_name);
}

}  // namespace aio
