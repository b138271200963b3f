#include "printing/PrintSystemCUPS.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <vector>

#include <json/json.h>

#include "base/Callback.h"
#include "base/FileSystemTool.h"
#include "base/Logger.h"
#include "base/MessageLoop.h"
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
const size_t kMaxLoggedBytes = 4096;
// Jobs asked for one by one when a job list names them not.
const size_t kMaxNameLookups = 64;

// Outside text for a log line: printable ASCII as it is, everything else as \xNN, bounded.
std::string EscapeForLog(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMaxLoggedBytes; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  if (out.size() >= kMaxLoggedBytes) out += "...";
  return out;
}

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
    : m_backend(backend), m_periods(periods), m_alive(std::make_shared<bool>(true)) {}

PrintSystemCUPS::~PrintSystemCUPS() { *m_alive = false; }

bool PrintSystemCUPS::Init() {
  // One refresh sequence: a second Init does not start another.
  if (!m_initialized) UpdatePrinters();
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
  SKY_LOG(trace) << "Try to parse the print ticket=>" << EscapeForLog(ticket);
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(ticket.data(), ticket.data() + ticket.size(), &root, &errors)) {
      SKY_LOG(error) << "CUPS: The print ticket is not JSON: " << EscapeForLog(errors);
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

bool PrintSystemCUPS::BuildPrintOptions(const JobItem& item, const std::function<bool()>& is_landscape_pdf,
                                        const std::function<std::string()>& default_paper,
                                        std::map<std::string, std::string>& options) {
  if (!ParsePrintTicket(item.ticket, &options)) return false;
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
    unsigned char c = static_cast<unsigned char>(title[i]);
    size_t length = 0;
    unsigned int code = 0;
    if (c < 0x80) {
      length = 1;
      code = c;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    }
    bool valid = length > 0 && i + length <= title.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(title[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    static const unsigned int kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid) valid = code >= kMinimum[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    std::string piece;
    if (!valid) {
      piece = "?";
      length = 1;
    } else if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0)) {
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

bool PrintSystemCUPS::IsUnreachableStatus(ipp_status_t status) {
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_TEMPORARY) return true;
  // libcups reports a connection that broke, but also some refusals (a missing queue), as an internal
  // error: only a server that does not answer a fresh connection is unreachable.
  if (status != IPP_STATUS_ERROR_INTERNAL) return false;
  CupsConnection probe;
  return probe.get() == nullptr;
}

int PrintSystemCUPS::PrintFile(const char* printer_name, const char* file, const char* title, int num_options,
                               cups_option_t* options, bool* unreachable) {
  CupsConnection http;
  int job_id = 0;
  if (http.get() != nullptr) job_id = cupsPrintFile2(http.get(), printer_name, file, title, num_options, options);
  if (job_id == 0) {
    const ipp_status_t status = http.get() ? cupsLastError() : IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    SKY_LOG(error) << "Failed to print job. cups error=" << status << " "
                   << (http.get() ? cupsLastErrorString() : "cannot connect");
    if (unreachable != nullptr) *unreachable = IsUnreachableStatus(status);
  }
  return job_id;
}

int PrintSystemCUPS::SpoolPrintJob(const std::string& printer_name, const JobItem& item) {
  bool unreachable = false;
  return SpoolPrintJob(printer_name, item, unreachable);
}

int PrintSystemCUPS::SpoolPrintJob(const std::string& printer_name, const JobItem& item, bool& unreachable) {
  unreachable = false;
  FileRemover remover(item.file_path);
  SKY_LOG(debug) << "Try to print a job. printer: " << EscapeForLog(printer_name) << " file : "
                 << EscapeForLog(item.file_path.string()) << " ticket: " << EscapeForLog(item.ticket);
  std::map<std::string, std::string> options;
  const std::string path = item.file_path.string();
  bool readable = BuildPrintOptions(
      item, [&path] { return PDFInfoHelper::IsLandscapePDF(path); }, [] { return GetUserDefaultPaperSize(); },
      options);
  if (!readable) {
    SKY_LOG(error) << "CUPS: Job not spooled: its print ticket can't be read. printer: " << EscapeForLog(printer_name);
    return 0;
  }
  cups_option_t* cups_options = nullptr;
  int num_options = 0;
  for (const auto& option : options) {
    num_options = cupsAddOption(option.first.c_str(), option.second.c_str(), num_options, &cups_options);
  }
  std::string title = SanitizeJobTitle(item.title);
  int job_id = PrintFile(printer_name.c_str(), path.c_str(), title.c_str(), num_options, cups_options, &unreachable);
  cupsFreeOptions(num_options, cups_options);
  SKY_LOG(debug) << "CUPS: Job spooled, id: " << job_id;
  return job_id;
}

bool PrintSystemCUPS::GetJobDetails(const std::string& printer_name, int job_id, PrintJobDetails& details) {
  return LookupJob(printer_name, job_id, details) == JobLookup::kFound;
}

JobLookup PrintSystemCUPS::LookupJob(const std::string& printer_name, int job_id, PrintJobDetails& details) {
  if (!m_initialized) return JobLookup::kFailed;
  // Asks for this one job: the cost does not grow with the server's job history.
  const std::string printer_uri = PrinterUri(printer_name);
  CupsConnection http;
  if (http.get() == nullptr) {
    SKY_LOG(error) << "CUPS: Error getting jobs from CUPS server. Printer: " << EscapeForLog(printer_name)
                   << " Error: cannot connect";
    return JobLookup::kFailed;
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const kAttributes[] = {"job-state", "job-printer-uri", "job-originating-user-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(http.get(), request, "/");
  ipp_status_t status = cupsLastError();
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> hold(response, ippDelete);

  bool found = false;
  int state = 0;
  if (response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* state_attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    ipp_attribute_t* printer_attr = ippFindAttribute(response, "job-printer-uri", IPP_TAG_URI);
    ipp_attribute_t* user_attr = ippFindAttribute(response, "job-originating-user-name", IPP_TAG_NAME);
    std::string resource;
    if (printer_attr != nullptr) {
      char scheme[32], userpass[256], host[256], path[1024];
      int port = 0;
      if (httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(printer_attr, 0, nullptr), scheme, sizeof(scheme),
                          userpass, sizeof(userpass), host, sizeof(host), &port, path,
                          sizeof(path)) >= HTTP_URI_STATUS_OK) {
        resource = path;
      }
    }
    bool mine = user_attr == nullptr || std::string(ippGetString(user_attr, 0, nullptr)) == cupsUser();
    found = state_attr != nullptr && resource == "/printers/" + printer_name && mine;
    if (state_attr != nullptr) state = ippGetInteger(state_attr, 0);
  } else if (status != IPP_STATUS_ERROR_NOT_FOUND) {
    SKY_LOG(error) << "CUPS: Error getting jobs from CUPS server. Printer: " << EscapeForLog(printer_name)
                   << " Error: " << status << " " << cupsLastErrorString();
    return JobLookup::kFailed;
  }
  if (!found) {
    SKY_LOG(warning) << "CUPS: Job not found for: " << EscapeForLog(printer_name) << " job_id: " << job_id;
    return JobLookup::kNotFound;
  }
  details.status = StatusForIppState(state);
  details.platform_status = state;
  details.ended = state >= IPP_JSTATE_CANCELED;
  SKY_LOG(debug) << "CUPS: Job details for " << EscapeForLog(printer_name) << " job_id: " << job_id
                 << " job status: " << details.status;
  return JobLookup::kFound;
}

bool PrintSystemCUPS::GetJobName(http_t* http, int job_id, std::string& name) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
               ("ipp://localhost/jobs/" + std::to_string(job_id)).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-name");
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> response(cupsDoRequest(http, request, "/"), ippDelete);
  ipp_attribute_t* attr = response ? ippFindAttribute(response.get(), "job-name", IPP_TAG_NAME) : nullptr;
  const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  if (text == nullptr) return false;
  name = text;
  return true;
}

JobLookup PrintSystemCUPS::FindJobByTitle(const std::string& printer_name, const std::string& title,
                                          long long not_before, const std::set<int>& taken, int& job_id) {
  CupsConnection http;
  if (http.get() == nullptr) return JobLookup::kFailed;
  const std::string printer_uri = PrinterUri(printer_name);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  static const char* const kAttributes[] = {"job-id", "job-name", "job-originating-user-name", "time-at-creation"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(http.get(), request, "/");
  const ipp_status_t status = cupsLastError();
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> hold(response, ippDelete);
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return JobLookup::kNotFound;
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    SKY_LOG(error) << "CUPS: Error looking for a job of printer " << EscapeForLog(printer_name) << ": " << status
                   << " " << cupsLastErrorString();
    return JobLookup::kFailed;
  }
  const std::string user = cupsUser();
  // A second of slack: CUPS keeps creation times in whole seconds.
  const long long earliest = not_before > 0 ? not_before - 1 : 0;
  int found = 0;
  int id = 0;
  bool named = false;
  long long created = 0;
  std::string name, owner;
  std::vector<int> nameless;
  // The oldest match wins: jobs recorded before spooling are looked for in the order they were taken.
  auto take = [&](int candidate) {
    if (taken.count(candidate) == 0 && (found == 0 || candidate < found)) found = candidate;
  };
  // The answer holds one attribute group per job, separated by an attribute without a name.
  auto finish = [&] {
    if (id > 0 && owner == user && (created == 0 || created >= earliest)) {
      if (!named) nameless.push_back(id);
      if (named && name == title) take(id);
    }
    id = 0;
    named = false;
    created = 0;
    name.clear();
    owner.clear();
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
    const char* attr_name = ippGetName(attr);
    if (attr_name == nullptr) {
      finish();
      continue;
    }
    const std::string key = attr_name;
    const char* text = ippGetValueTag(attr) == IPP_TAG_INTEGER ? nullptr : ippGetString(attr, 0, nullptr);
    if (key == "job-id") {
      id = ippGetInteger(attr, 0);
    } else if (key == "job-name") {
      name = text ? text : "";
      named = true;
    } else if (key == "job-originating-user-name") {
      owner = text ? text : "";
    } else if (key == "time-at-creation" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      created = ippGetInteger(attr, 0);
    }
  }
  finish();
  // A job that has just been made may be listed without its name yet: ask for such jobs one by one,
  // the newest first, and only for a bounded number of them.
  std::sort(nameless.begin(), nameless.end(), std::greater<int>());
  const size_t asked = std::min(nameless.size(), kMaxNameLookups);
  for (size_t i = 0; i < asked; ++i) {
    std::string job_name;
    if (taken.count(nameless[i]) == 0 && GetJobName(http.get(), nameless[i], job_name) && job_name == title) {
      take(nameless[i]);
    }
  }
  if (found == 0) return JobLookup::kNotFound;
  job_id = found;
  return JobLookup::kFound;
}

PrintSystem::PrintServerWatcher* PrintSystemCUPS::CreatePrintServerWatcher() {
  return new PrintServerWatcherCUPS(this);
}

PrintSystem::PrinterWatcher* PrintSystemCUPS::CreatePrinterWatcher(const std::string& printer_name) {
  return new PrinterWatcherCUPS(this, printer_name);
}

}  // namespace aio
