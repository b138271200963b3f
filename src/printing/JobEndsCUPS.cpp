#include "printing/JobEndsCUPS.h"

#include <cups/cups.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "base/AtomicFile.h"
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

const char kStateHeader[] = "skyrelay-cups-job-events 1";
const size_t kNonceBytes = 16;
const size_t kMaxUuidBytes = 128;

// kNonceBytes random bytes as hex; empty when the system gives none.
std::string NewNonce() {
  unsigned char bytes[kNonceBytes];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

bool IsNonce(const std::string& text) {
  return text.size() == 2 * kNonceBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A token of the file: no blank, nothing unprintable, at most max bytes.
bool IsToken(const std::string& text, size_t max) {
  return !text.empty() && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

bool JobEndsCUPS::FindOwnSubscription(const Subscription& preferred, Subscription& found) {
  found = Subscription();
  CupsConnection http;
  if (http.get() == nullptr) return false;
  ipp_t* request = NewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
  static const char* const kAttributes[] = {"notify-subscription-id", "notify-events", "notify-pull-method",
                                            "notify-job-id", "notify-recipient-uri", "notify-user-data"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, kAttributes);
  IppResponse response(cupsDoRequest(http.get(), request, "/"), ippDelete);
  // Not found: this user has none.
  if (!response || cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return response != nullptr;
  if (!Succeeded(response)) return false;
  // One group per subscription: of this user's that pull exactly these events from every queue, the
  // one named, else the newest.
  Subscription newest, named, current;
  int listed = 0;
  bool ours = true;
  std::vector<std::string> events;
  auto close = [&]() {
    std::vector<std::string> wanted(kEvents, kEvents + kEventCount);
    std::sort(events.begin(), events.end());
    std::sort(wanted.begin(), wanted.end());
    if (ours && events == wanted) {
      if (current.id > newest.id) newest = current;
      if (current.id == preferred.id && current.nonce == preferred.nonce) named = current;
    }
    current = Subscription();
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
      current.id = ippGetInteger(attr, 0);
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
    } else if (key == "notify-user-data" && ippGetValueTag(attr) == IPP_TAG_STRING) {
      int length = 0;
      const void* data = ippGetOctetString(attr, 0, &length);
      const std::string text = data != nullptr && length > 0 ? std::string(static_cast<const char*>(data), length) : "";
      if (IsNonce(text)) current.nonce = text;
    }
  }
  if (in_group) close();
  found = named.id != 0 && !named.nonce.empty() ? named : newest;
  return true;
}

bool JobEndsCUPS::Subscribe() {
  // Jobs known under a subscription that was lost could have ended unseen (and their ids have gone to
  // other jobs); those known before the first one are alive since a moment ago.
  if (m_subscribed_before) ForgetUnended(nullptr);
  // What the last run wrote: the ends it learned count whatever became of its subscription (each is
  // tied to its job's uuid); its unended jobs and reading place only with that very subscription.
  if (!m_state_read) {
    m_state_read = true;
    m_have_saved = LoadState(m_saved);
    if (m_have_saved) {
      for (const auto& job : m_saved.jobs) {
        if (job.second.state != 0) m_jobs.insert(job);
      }
    }
  }
  // A subscription left by an earlier run (a stop, a crash) is taken over: the events it kept tell the
  // ends of that run's jobs that came while no run read them.
  Subscription own;
  if (!FindOwnSubscription(m_have_saved ? m_saved.subscription : Subscription(), own)) return false;
  if (own.id != 0) {
    m_subscription = own.id;
    if (Renew(false)) {
      m_nonce = own.nonce;
      m_last = Event();
      m_window = true;
      m_window_ends.clear();
      m_subscribed_before = true;
      m_dirty = true;
      if (m_have_saved && !own.nonce.empty() && own.id == m_saved.subscription.id &&
          own.nonce == m_saved.subscription.nonce) {
        // Read on from where the last run stopped, knowing what it knew.
        m_last = m_saved.last;
        m_window = false;
        m_expected.clear();
        for (const auto& job : m_saved.jobs) {
          if (job.second.state == 0) m_jobs.insert(job);
        }
        SKY_LOG(info) << "CUPS: Took over the subscription to job events " << m_subscription
                      << " from event " << m_last.sequence;
      } else {
        SKY_LOG(info) << "CUPS: Took over the subscription to job events " << m_subscription;
      }
      m_have_saved = false;
      m_saved = Saved();
      Flush();
      return true;
    }
    m_subscription = 0;
  }
  CupsConnection http;
  if (http.get() == nullptr) return false;
  const std::string nonce = NewNonce();
  ipp_t* request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  // server-started marks a new run of the server, whose job ids may start again at 1 (job-created then
  // tells a new job of a known id from a known job kept in the spool).
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", kEventCount, nullptr, kEvents);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  if (!nonce.empty()) {
    ippAddOctetString(request, IPP_TAG_SUBSCRIPTION, "notify-user-data", nonce.data(), static_cast<int>(nonce.size()));
  }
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
  m_nonce = nonce;
  m_have_saved = false;
  m_saved = Saved();
  m_last = Event();
  m_window = false;
  m_expected.clear();
  m_renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(kLeaseSeconds / 3);
  m_subscribed_before = true;
  m_dirty = true;
  Flush();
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
  m_dirty = m_dirty || forgotten > 0;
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
  } else if (!m_window && !events.empty() && events[0].sequence > 1 && events[0].kind != "server-started") {
    SKY_LOG(warning) << "CUPS: " << (events[0].sequence - 1)
                     << " job events were dropped by the print server before they were read";
    ForgetUnended("Job events were missed");
  }
  // More than one read takes may wait: an end among them is not told yet.
  m_more_waiting = events.size() >= kMaxEventsPerRead;
  const bool window = m_window;
  m_window = false;
  bool window_restarted = false;
  std::map<int, int> window_created;
  for (size_t i = first; i < events.size(); ++i) {
    const Event& event = events[i];
    m_last = event;
    m_dirty = true;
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
      SetEnded(known->second, event.job_state);
    }
  }
  if (window) {
    for (const auto& expected : m_expected) Expect(expected.first, expected.second);
    m_expected.clear();
  }
  Flush();
  return true;
}

void JobEndsCUPS::SetEnded(Job& job, int state) {
  job.state = state;
  job.before_start = false;
  job.end_order = ++m_ends;
  m_dirty = true;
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
    SetEnded(job, ended->second);
    m_window_ends.erase(ended);
  } else if (m_subscription == 0 || m_window) {
    if (m_expected.size() < kMaxJobs) m_expected[job_id] = uuid;  // matched when the kept events are read
  }
}

void JobEndsCUPS::Know(int job_id, const std::string& uuid) {
  if (job_id <= 0 || uuid.empty()) return;
  Job& job = m_jobs[job_id];
  if (job.uuid != uuid) {
    job = Job();
    job.uuid = uuid;
    m_dirty = true;
  }
  job.before_start = false;
  while (m_jobs.size() > kMaxJobs) m_jobs.erase(m_jobs.begin());
}

void JobEndsCUPS::Forget(int job_id) {
  const auto known = m_jobs.find(job_id);
  if (m_more_waiting || known == m_jobs.end() || known->second.state != 0) return;
  m_jobs.erase(known);
  m_dirty = true;
  Flush();
}

bool JobEndsCUPS::Unended() const {
  if (!m_expected.empty()) return true;
  for (const auto& job : m_jobs) {
    if (job.second.state == 0) return true;
  }
  return false;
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

std::string JobEndsCUPS::StateText() const {
  // Every unended job, and the latest ends.
  std::vector<std::uint64_t> orders;
  for (const auto& job : m_jobs) {
    if (job.second.state != 0) orders.push_back(job.second.end_order);
  }
  std::uint64_t oldest_end = 0;
  if (orders.size() > kMaxSavedEnds) {
    std::nth_element(orders.begin(), orders.end() - kMaxSavedEnds, orders.end());
    oldest_end = *(orders.end() - kMaxSavedEnds);
  }
  std::ostringstream text;
  text << kStateHeader << "\n";
  text << "subscription " << m_subscription << " " << (m_nonce.empty() ? "-" : m_nonce) << "\n";
  text << "last " << m_last.sequence << " " << m_last.job_id << " " << m_last.job_state << " "
       << (m_last.kind.empty() ? "-" : m_last.kind) << "\n";
  for (const auto& job : m_jobs) {
    if (job.second.state != 0 && job.second.end_order < oldest_end) continue;
    text << "job " << job.first << " " << job.second.state << " " << (job.second.before_start ? 1 : 0) << " "
         << job.second.uuid << "\n";
  }
  text << "end\n";
  return text.str();
}

void JobEndsCUPS::Flush() {
  if (!m_dirty || m_state_file.empty() || m_subscription == 0) return;
  // Not synced: an older file (or none) after a power loss only leaves the next run knowing less.
  const int error = base::WriteFileAtomically(m_state_file, StateText(), false);
  if (error != 0) {
    // Tried again at the next change; meanwhile the next run finds an older state, which it only
    // reads on from (or cannot use).
    if (!m_save_failed) {
      SKY_LOG(warning) << "CUPS: What the job events told can't be kept in " << m_state_file.string() << ": "
                       << std::strerror(error);
    }
    m_save_failed = true;
    return;
  }
  m_save_failed = false;
  m_dirty = false;
}

bool JobEndsCUPS::LoadState(Saved& saved) {
  if (m_state_file.empty()) return false;
  base::RemoveLeftoverTemporaryFiles(m_state_file);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(m_state_file, ec);
  if (ec) return false;  // none yet
  auto unusable = [this](const std::string& why) {
    SKY_LOG(warning) << "CUPS: " << m_state_file.string() << " is not used: " << why
                     << "; the job events are read as by a first run";
    return false;
  };
  if (size > kMaxStateFileBytes) return unusable("it is too long");
  std::ifstream in(m_state_file);
  std::string line;
  if (!std::getline(in, line) || line != kStateHeader) return unusable("it is not a state this release writes");
  size_t number = 1;
  bool have_subscription = false, have_last = false, have_end = false;
  while (!have_end && std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string tag, rest;
    fields >> tag;
    bool good = false;
    if (tag == "end") {
      good = have_end = true;
    } else if (tag == "subscription" && !have_subscription) {
      std::string nonce;
      good = static_cast<bool>(fields >> saved.subscription.id >> nonce) && saved.subscription.id > 0 &&
             (nonce == "-" || IsNonce(nonce));
      saved.subscription.nonce = nonce == "-" ? "" : nonce;
      have_subscription = true;
    } else if (tag == "last" && !have_last) {
      Event& last = saved.last;
      good = static_cast<bool>(fields >> last.sequence >> last.job_id >> last.job_state >> last.kind) &&
             last.sequence >= 0 && last.job_id >= 0 && IsToken(last.kind, kMaxKindBytes);
      if (last.kind == "-") last.kind.clear();
      have_last = true;
    } else if (tag == "job" && saved.jobs.size() < kMaxJobs) {
      int id = 0, state = 0, before_start = 0;
      std::string uuid;
      good = static_cast<bool>(fields >> id >> state >> before_start >> uuid) && id > 0 &&
             (state == 0 || (state >= IPP_JSTATE_CANCELED && state <= IPP_JSTATE_COMPLETED)) &&
             (before_start == 0 || before_start == 1) && IsToken(uuid, kMaxUuidBytes) && saved.jobs.count(id) == 0;
      if (good) {
        Job& job = saved.jobs[id];
        job.uuid = uuid;
        job.before_start = before_start == 1;
        if (state != 0) SetEnded(job, state);
      }
    }
    if (!good || (fields >> rest)) return unusable("line " + std::to_string(number) + " can't be read");
  }
  if (in.bad() || !have_subscription || !have_last || !have_end) return unusable("it is cut short");
  if (std::getline(in, line)) return unusable("it goes on after its end");
  return true;
}

}  // namespace aio
