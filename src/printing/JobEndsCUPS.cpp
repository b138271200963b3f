#include "printing/JobEndsCUPS.h"

#include <cups/cups.h>

#include <iterator>
#include <memory>
#include <vector>

#include "base/LogText.h"
#include "base/Logger.h"
#include "printing/CupsConnection.h"

namespace aio {

namespace {

using IppResponse = std::unique_ptr<ipp_t, void (*)(ipp_t*)>;

// The server's own URI: a subscription there covers the jobs of every queue (a job moved with lpmove
// included).
std::string ServerUri() {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/") !=
      HTTP_URI_STATUS_OK) {
    return "";
  }
  return uri;
}

ipp_t* NewRequest(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ServerUri().c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

bool Succeeded(const IppResponse& response) { return response && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE; }

}  // namespace

JobEndsCUPS::~JobEndsCUPS() { Cancel(); }

bool JobEndsCUPS::Subscribe() {
  CupsConnection http;
  if (http.get() == nullptr) return false;
  ipp_t* request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  // server-started marks a new run of the server, whose job ids may start again at 1 (job-created then
  // tells a new job of a known id from a known job kept in the spool).
  static const char* const kEvents[] = {"job-completed", "job-created", "server-started"};
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", 3, nullptr, kEvents);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  IppResponse response(cupsDoRequest(http.get(), request, "/"), ippDelete);
  ipp_attribute_t* id = Succeeded(response)
                            ? ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER)
                            : nullptr;
  if (id == nullptr) {
    SKY_LOG(warning) << "CUPS: No subscription to job events: " << cupsLastError() << " "
                     << base::LogText(cupsLastErrorString());
    return false;
  }
  m_subscription = ippGetInteger(id, 0);
  m_last = Event();
  m_renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLeaseSeconds / 3);
  // Jobs known before could have ended unseen; those known from now on are told.
  ForgetUnended(nullptr);
  SKY_LOG(debug) << "CUPS: Subscribed to job events, subscription " << m_subscription;
  return true;
}

bool JobEndsCUPS::Renew() {
  CupsConnection http;
  if (http.get() == nullptr) return false;
  ipp_t* request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_subscription);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  IppResponse response(cupsDoRequest(http.get(), request, "/"), ippDelete);
  if (Succeeded(response)) {
    m_renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLeaseSeconds / 3);
    return true;
  }
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    m_subscription = 0;  // the server lost it: made again
    return Subscribe();
  }
  return false;
}

void JobEndsCUPS::Cancel() {
  if (m_subscription == 0) return;
  CupsConnection http;
  if (http.get() == nullptr) return;  // its lease runs out
  ipp_t* request = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_subscription);
  IppResponse response(cupsDoRequest(http.get(), request, "/"), ippDelete);
  m_subscription = 0;
}

void JobEndsCUPS::ForgetUnended(const char* why) {
  size_t forgotten = 0;
  for (auto it = m_jobs.begin(); it != m_jobs.end();) {
    const bool unended = it->second.state == 0;
    forgotten += unended;
    it = unended ? m_jobs.erase(it) : std::next(it);
  }
  if (why != nullptr && forgotten > 0) {
    SKY_LOG(warning) << "CUPS: " << why << "; " << forgotten << " jobs are no longer told by their end events";
  }
}

bool JobEndsCUPS::Read() {
  if (m_subscription == 0 && !Subscribe()) return false;
  if (std::chrono::steady_clock::now() >= m_renew_at && !Renew()) return false;
  std::vector<Event> events;
  // Asked from the last event read, which comes back first: a server restarted from an older copy of
  // its subscriptions counts again from a lower number, and is known by that event not coming back.
  if (!Fetch(m_last.sequence > 0 ? m_last.sequence : 1, events)) return false;
  size_t first = 0;
  if (m_last.sequence > 0) {
    if (!events.empty() && events[0].sequence == m_last.sequence && events[0].SameAs(m_last)) {
      first = 1;
    } else if (events.empty() || events[0].sequence <= m_last.sequence) {
      SKY_LOG(info) << "CUPS: The job events start again from the print server's first";
      m_last = Event();
      if (!Fetch(1, events)) return false;
    } else if (events[0].kind != "server-started") {
      // Dropped by the server (more than it keeps came since the last read): among them could be the
      // start of a new run and jobs created with known ids.
      SKY_LOG(warning) << "CUPS: " << (events[0].sequence - m_last.sequence - 1)
                       << " job events were dropped by the print server before they were read";
      ForgetUnended("Job events were missed");
    }
    // Otherwise the server stopped before the last of its run's events were read: they are gone with
    // it, and what its new run does is all there.
  }
  for (size_t i = first; i < events.size(); ++i) {
    const Event& event = events[i];
    m_last = event;
    if (event.kind == "server-started") {
      // A job kept in the spool keeps its id and ends as usual; a job created from now on with a known
      // id is another job (the spool was emptied).
      for (auto& job : m_jobs) job.second.before_start = job.second.state == 0;
      continue;
    }
    auto known = m_jobs.find(event.job_id);
    if (known == m_jobs.end()) continue;
    if (event.kind == "job-created" && known->second.before_start) {
      m_jobs.erase(known);
    } else if (event.kind == "job-completed" && event.job_state >= IPP_JSTATE_CANCELED) {
      known->second.state = event.job_state;
      known->second.before_start = false;
    }
  }
  return true;
}

bool JobEndsCUPS::Fetch(int from_sequence, std::vector<Event>& events) {
  events.clear();
  CupsConnection http;
  if (http.get() == nullptr) return false;
  ipp_t* request = NewRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", m_subscription);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", from_sequence);
  ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 0);
  IppResponse response(cupsDoRequest(http.get(), request, "/"), ippDelete);
  if (!Succeeded(response)) {
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
      // Gone with its lease or the server's state: the ends it held are lost.
      SKY_LOG(warning) << "CUPS: The subscription to job events is gone; subscribing again";
      m_subscription = 0;
      return Subscribe();
    }
    SKY_LOG(warning) << "CUPS: Job events can't be read: " << cupsLastError() << " "
                     << base::LogText(cupsLastErrorString());
    return false;
  }
  // One attribute group per event, separated by an attribute without a name. The rest of a long
  // answer waits for the next read.
  Event event;
  bool in_event = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr; attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION || name == nullptr) {
      if (in_event && event.sequence > 0) events.push_back(event);
      if (events.size() >= kMaxEventsPerRead) return true;
      in_event = false;
      event = Event();
      continue;
    }
    in_event = true;
    const std::string key = name;
    const ipp_tag_t tag = ippGetValueTag(attr);
    if (key == "notify-sequence-number" && tag == IPP_TAG_INTEGER) {
      event.sequence = ippGetInteger(attr, 0);
    } else if (key == "notify-subscribed-event" && tag == IPP_TAG_KEYWORD) {
      const char* text = ippGetString(attr, 0, nullptr);
      event.kind = text ? std::string(text).substr(0, kMaxKindBytes) : "";
    } else if (key == "notify-job-id" && tag == IPP_TAG_INTEGER) {
      event.job_id = ippGetInteger(attr, 0);
    } else if (key == "job-state" && tag == IPP_TAG_ENUM) {
      event.job_state = ippGetInteger(attr, 0);
    }
  }
  if (in_event && event.sequence > 0) events.push_back(event);
  return true;
}

void JobEndsCUPS::KeepAlive() {
  if (m_subscription != 0 && std::chrono::steady_clock::now() >= m_renew_at) Renew();
}

void JobEndsCUPS::Know(int job_id, const std::string& uuid) {
  if (job_id <= 0 || uuid.empty()) return;
  Job& job = m_jobs[job_id];
  if (job.uuid != uuid) job = Job();
  job.uuid = uuid;
  job.before_start = false;
  while (m_jobs.size() > kMaxJobs) m_jobs.erase(m_jobs.begin());
}

bool JobEndsCUPS::Ended(int job_id, PrintJobDetails& details) const {
  const auto known = m_jobs.find(job_id);
  if (known == m_jobs.end() || known->second.state == 0) return false;
  details.Clear();
  details.platform_status = known->second.state;
  details.ended = true;
  details.uuid = known->second.uuid;
  return true;
}

}  // namespace aio
