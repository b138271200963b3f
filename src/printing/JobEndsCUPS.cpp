#include "printing/JobEndsCUPS.h"

#include <cups/cups.h>

#include <algorithm>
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


// The events of the subscription, in the order the subscription names them.
const char* const kEvents[] = {"job-completed", "job-created", "server-started"};
const int kEventCount = 3;
// Subscriptions of this user read from one listing, at most.
const int kMaxSubscriptionsListed = 1000;

}  // namespace

int JobEndsCUPS::FindOwnSubscription() {
  CupsConnection http;
  if (http.get() == nullptr) return 0;
  ipp_t* request = NewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
  static const char* const kAttributes[] = {"notify-subscription-id", "notify-events", "notify-pull-method",
                                            "notify-job-id", "notify-recipient-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr, kAttributes);
  IppResponse response(cupsDoRequest(http.get(), request, "/"), ippDelete);
  if (!Succeeded(response)) return 0;
  // One group per subscription: the newest one of this user's that pulls exactly these events from
  // every queue.
  int found = 0, listed = 0, id = 0;
  bool ours = true;
  std::vector<std::string> events;
  auto close = [&]() {
    std::vector<std::string> wanted(kEvents, kEvents + kEventCount);
    std::sort(events.begin(), events.end());
    std::sort(wanted.begin(), wanted.end());
    if (id > found && ours && events == wanted) found = id;
    id = 0;
    ours = true;
    events.clear();
    ++listed;
  };
  bool in_group = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr && listed < kMaxSubscriptionsListed;
       attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_SUBSCRIPTION || name == nullptr) {
      if (in_group) close();
      in_group = false;
      continue;
    }
    in_group = true;
    const std::string key = name;
    if (key == "notify-subscription-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      id = ippGetInteger(attr, 0);
    } else if (key == "notify-events") {
      for (int i = 0; i < ippGetCount(attr) && i < kEventCount + 1; ++i) {
        const char* text = ippGetString(attr, i, nullptr);
        events.push_back(text ? text : "");
      }
    } else if (key == "notify-pull-method") {
      const char* text = ippGetString(attr, 0, nullptr);
      ours = ours && text != nullptr && std::string(text) == "ippget";
    } else if (key == "notify-job-id" || key == "notify-recipient-uri") {
      ours = false;  // one job's, or pushed elsewhere
    }
  }
  if (in_group) close();
  return found;
}

bool JobEndsCUPS::Subscribe() {
  // Jobs known under a subscription that was lost could have ended unseen (and their ids have gone to
  // other jobs); those known before the first one are alive since a moment ago.
  if (m_subscribed_before) ForgetUnended(nullptr);
  // A subscription left by an earlier run (a stop, a crash) is taken over: the events it kept tell the
  // ends of that run's jobs that came while no run read them.
  if (const int own = FindOwnSubscription()) {
    m_subscription = own;
    if (Renew(false)) {
      m_last = Event();
      m_window = true;
      m_window_ends.clear();
      m_subscribed_before = true;
      SKY_LOG(info) << "CUPS: Took over the subscription to job events " << m_subscription;
      return true;
    }
    m_subscription = 0;
  }
  CupsConnection http;
  if (http.get() == nullptr) return false;
  ipp_t* request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  // server-started marks a new run of the server, whose job ids may start again at 1 (job-created then
  // tells a new job of a known id from a known job kept in the spool).
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", kEventCount, nullptr, kEvents);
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
  m_window = false;
  m_expected.clear();
  m_renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLeaseSeconds / 3);
  m_subscribed_before = true;
  SKY_LOG(debug) << "CUPS: Subscribed to job events, subscription " << m_subscription;
  return true;
}

bool JobEndsCUPS::Renew(bool subscribe_when_gone) {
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
  if (subscribe_when_gone && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    m_subscription = 0;  // the server lost it: made again
    return Subscribe();
  }
  return false;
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
  if (std::chrono::steady_clock::now() >= m_renew_at && !Renew(true)) return false;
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
  const bool window = m_window;
  m_window = false;
  bool window_restarted = false;
  std::map<int, int> window_created;
  for (size_t i = first; i < events.size(); ++i) {
    const Event& event = events[i];
    m_last = event;
    if (window) {
      // What a taken-over subscription kept: a job created and ended there, with the server not
      // started afresh before, is the one job of its id since the earlier run made it.
      if (event.kind == "server-started") window_restarted = true;
      if (!window_restarted && event.kind == "job-created") ++window_created[event.job_id];
      if (!window_restarted && event.kind == "job-completed" && event.job_state >= IPP_JSTATE_CANCELED &&
          window_created[event.job_id] == 1 && m_window_ends.size() < kMaxJobs) {
        m_window_ends[event.job_id] = event.job_state;
      }
    }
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
  if (window) {
    for (const auto& expected : m_expected) Expect(expected.first, expected.second);
    m_expected.clear();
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
  if (m_subscription != 0 && std::chrono::steady_clock::now() >= m_renew_at) Renew(true);
}

void JobEndsCUPS::Expect(int job_id, const std::string& uuid) {
  if (job_id <= 0 || uuid.empty() || m_jobs.count(job_id) != 0) return;
  const auto ended = m_window_ends.find(job_id);
  if (ended != m_window_ends.end()) {
    Job& job = m_jobs[job_id];
    job.uuid = uuid;
    job.state = ended->second;
    m_window_ends.erase(ended);
  } else if (m_subscription == 0 || m_window) {
    if (m_expected.size() < kMaxJobs) m_expected[job_id] = uuid;  // matched when the kept events are read
  }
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
