#include "printing/JobEndsCUPS.h"

#include <cups/cups.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/AtomicFile.h"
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

JobEndsCUPS::~JobEndsCUPS() { StopReading(); }

void JobEndsCUPS::KeepStateIn(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state_file = file;
}

void JobEndsCUPS::SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stop) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop_flag = stop;
}

void JobEndsCUPS::StartReading(const Settings& settings, std::function<void()> ended) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_reader.joinable() || m_stop) return;
  m_settings = settings;
  m_settings.interval_ms = std::max(1, m_settings.interval_ms);
  m_settings.lease_seconds = std::max(3, m_settings.lease_seconds);
  m_ended = std::move(ended);
  m_reader = std::thread([this] { ReaderLoop(); });
}

void JobEndsCUPS::StopReading() {
  bool reading = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    reading = m_reader.joinable() && m_subscription != 0 && m_failed_reads == 0;
    m_stop = true;
  }
  m_wake.notify_all();
  m_read_done.notify_all();
  if (m_reader.joinable()) m_reader.join();
  // What came up to the stop is read: the next run reads on from there, and a restart of the server
  // meanwhile then loses none of the events. A server that does not answer is not waited for long.
  if (reading) ReadOnce(Dial{nullptr, kLastReadLimitMs});
  Flush();
}

bool JobEndsCUPS::Read(std::string* unreached) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (unreached != nullptr) unreached->clear();
  if (!m_reader.joinable()) return false;
  const std::uint64_t ticket = ++m_asked;
  m_wake.notify_all();
  // The stop flag has no signal of its own: it is looked at every check interval of the reads.
  const auto check = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(CupsConnection::kAbandonCheckSeconds));
  while (m_done < ticket) {
    if (m_stop || Stopping()) return false;
    m_read_done.wait_for(lock, check);
  }
  if (!m_done_ok && unreached != nullptr) *unreached = m_done_unreached;
  return m_done_ok;
}

std::chrono::steady_clock::time_point JobEndsCUPS::NextReadLocked() const {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::time_point::max();
  if (m_subscription != 0) next = m_renew_at;
  if (UnendedLocked()) next = std::min(next, m_last_read_at + std::chrono::milliseconds(m_settings.interval_ms));
  if (next == Clock::time_point::max()) return next;
  // After failed reads, and while a refused subscription waits for its turn, not sooner than that.
  if (m_failed_reads > 0) {
    const long long wait_ms = std::min<long long>(
        kMaxFailedReadWaitMs, static_cast<long long>(m_settings.interval_ms) << std::min(m_failed_reads, 16));
    next = std::max(next, m_last_read_at + std::chrono::milliseconds(wait_ms));
  }
  return std::max(next, m_subscribe_at);
}

void JobEndsCUPS::ReaderLoop() {
  pthread_setname_np(pthread_self(), "cups-events");
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Idle (no open job of ours) it sleeps until asked, or until the lease is due.
    const auto asked = [this] { return m_stop || m_woken || m_asked > m_done; };
    const auto next = NextReadLocked();
    if (next == std::chrono::steady_clock::time_point::max()) {
      m_wake.wait(lock, asked);
    } else {
      m_wake.wait_until(lock, next, asked);
    }
    if (m_stop) return;
    m_woken = false;
    if (m_asked == m_done && std::chrono::steady_clock::now() < NextReadLocked()) continue;
    const std::uint64_t ticket = m_asked;
    m_failure_unreached = false;
    lock.unlock();
    const bool read = ReadAndNote();
    lock.lock();
    // A read that failed answers the asks made while it ran too: another would wait for the same
    // silent server (a CUPS that does not answer is then known after one cut, not two).
    m_done = read ? ticket : m_asked;
    m_done_ok = read;
    m_done_unreached = read || !m_failure_unreached ? "" : m_failure;
    m_read_done.notify_all();
  }
}

bool JobEndsCUPS::ReadAndNote() {
  Dial dial{nullptr, CupsConnection::kStallLimitMs};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dial = Dial{m_stop_flag.get(), m_settings.stall_limit_ms};
  }
  const bool read = ReadOnce(dial);
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    m_last_read_at = now;
    if (read) {
      if (m_failure_said) SKY_LOG(info) << "CUPS: Job events are read again";
      m_failed_reads = 0;
      m_failing_since = {};
      m_failure_said = false;
    } else {
      ++m_failed_reads;
      if (m_failing_since == std::chrono::steady_clock::time_point{}) m_failing_since = now;
      if (!m_failure_said && now - m_failing_since >= std::chrono::milliseconds(m_settings.say_failure_after_ms)) {
        SKY_LOG(warning) << "CUPS: Job events can't be read: " << m_failure
                         << "; a job CUPS no longer has is not counted missing until they can be";
        m_failure_said = true;
      }
    }
    ended = m_ends_told;
    m_ends_told = false;
  }
  Flush();
  // Told at once: the caller looks at its jobs now, not at its next pass.
  if (ended && m_ended) m_ended();
  return read;
}

void JobEndsCUPS::Failed(const std::string& why, bool unreached) {
  SKY_LOG(debug) << "CUPS: Job events can't be read: " << why;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failure = why;
  m_failure_unreached = unreached;
}

bool JobEndsCUPS::ReadOnce(const Dial& dial) {
  if (!Subscribe(dial) || !RenewWhenDue(dial)) return false;
  bool unconfirmed = false;
  int id = 0, from = 1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    unconfirmed = m_unconfirmed;
    id = m_subscription;
    if (m_last.sequence > 0) from = m_last.sequence;  // asked from the last event read, which comes first
  }
  if (unconfirmed && !ConfirmOpen(dial, nullptr)) return false;
  std::vector<Event> events;
  Answer fetched = Fetch(dial, id, from, events);
  size_t first = 0;
  Placement placement = fetched == Answer::kOk ? Place(events, first) : Placement::kFollows;
  if (placement == Placement::kCountedAgain) {
    // A server restarted from an older copy of its subscriptions counts again from a lower number:
    // read from its first, and what came before is unknown.
    SKY_LOG(info) << "CUPS: The job events start again from the print server's first";
    fetched = Fetch(dial, id, 1, events);
    first = 0;
    placement = Placement::kMissed;
  }
  if (fetched == Answer::kGone) return Resubscribe(dial, "its lease ran out or the server lost it");
  if (fetched == Answer::kFailed) return false;
  if (placement == Placement::kMissed) {
    // Among the events missed (more came than the server keeps, or it stopped before they were
    // read) could be the start of a new run and jobs created with known ids: the ends of what was
    // read are no proof, and only the jobs CUPS has now are told from here on.
    if (!ConfirmOpen(dial, "Job events were missed")) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!events.empty()) m_last = events.back();
    m_more_waiting = events.size() >= kMaxEventsPerRead;
    m_dirty = true;
    return true;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  Take(events, first);
  return true;
}

JobEndsCUPS::Placement JobEndsCUPS::Place(const std::vector<Event>& events, size_t& first) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  first = 0;
  if (m_last.sequence == 0) return events.empty() || events[0].sequence == 1 ? Placement::kFollows : Placement::kMissed;
  if (events.empty() || events[0].sequence < m_last.sequence ||
      (events[0].sequence == m_last.sequence && !events[0].SameAs(m_last))) {
    return Placement::kCountedAgain;
  }
  if (events[0].sequence == m_last.sequence) first = 1;
  if (events[0].sequence <= m_last.sequence + 1) return Placement::kFollows;
  SKY_LOG(warning) << "CUPS: " << (events[0].sequence - m_last.sequence - 1)
                   << " job events were gone before they were read";
  return Placement::kMissed;
}

void JobEndsCUPS::Take(const std::vector<Event>& events, size_t first) {
  m_more_waiting = events.size() >= kMaxEventsPerRead;  // an end among those is not told yet
  for (size_t i = first; i < events.size(); ++i) {
    const Event& event = events[i];
    m_last = event;
    m_dirty = true;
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
    } else if (event.kind == "job-completed" && event.job_state >= IPP_JSTATE_CANCELED && known->second.state == 0) {
      SetEnded(known->second, event.job_state);
      m_ends_told = true;
    }
  }
}

bool JobEndsCUPS::ConfirmOpen(const Dial& dial, const char* why) {
  std::vector<std::string> alive;
  if (!ListAlive(dial, alive)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unconfirmed = true;
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  KeepOnly(alive, why);
  m_unconfirmed = false;
  return true;
}

void JobEndsCUPS::KeepOnly(const std::vector<std::string>& alive, const char* why) {
  size_t forgotten = 0;
  for (auto it = m_jobs.begin(); it != m_jobs.end();) {
    Job& job = it->second;
    const bool drop = job.state == 0 && !std::binary_search(alive.begin(), alive.end(), job.uuid);
    if (!drop && job.state == 0) job.before_start = false;
    forgotten += drop;
    it = drop ? m_jobs.erase(it) : std::next(it);
  }
  m_dirty = m_dirty || forgotten > 0;
  if (why != nullptr && forgotten > 0) {
    SKY_LOG(warning) << "CUPS: " << why << "; " << forgotten << " jobs are no longer told by their end events";
  }
}

void JobEndsCUPS::MergeSaved(std::map<int, Job>& jobs) {
  // A job this run knows by another uuid than the file is this run's.
  for (auto& job : jobs) {
    const auto known = m_jobs.find(job.first);
    if (known != m_jobs.end() && known->second.uuid != job.second.uuid) continue;
    if (job.second.state != 0) job.second.end_order = ++m_ends;
    m_jobs[job.first] = job.second;
  }
  m_dirty = true;
}

bool JobEndsCUPS::Resubscribe(const Dial& dial, const char* why) {
  SKY_LOG(warning) << "CUPS: The subscription to job events is gone (" << why << "); subscribing again";
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscription = 0;
    m_nonce.clear();
    m_last = Event();
  }
  return Subscribe(dial);
}

bool JobEndsCUPS::Subscribe(const Dial& dial) {
  Saved saved;
  std::filesystem::path file;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_subscription != 0) return true;
    // Refused a short while ago (another client may hold every subscription): not asked again yet.
    if (std::chrono::steady_clock::now() < m_subscribe_at) return false;
    file = m_state_file;
    first = !m_state_read;
  }
  // The earlier run's subscription is taken over only when the file it kept names it, and CUPS lists
  // it with that very nonce: the file then tells where its reading stopped and which jobs were open.
  const bool have_saved = first && LoadState(file, saved);
  if (have_saved && !saved.subscription.nonce.empty()) {
    Answer found = FindSubscription(dial, saved.subscription);
    if (found == Answer::kOk) found = Renew(dial, saved.subscription.id);
    if (found == Answer::kFailed) return false;
    if (found == Answer::kOk) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state_read = true;
      m_subscription = saved.subscription.id;
      m_nonce = saved.subscription.nonce;
      m_last = saved.last;
      m_more_waiting = false;
      MergeSaved(saved.jobs);
      SKY_LOG(info) << "CUPS: Took over the subscription to job events " << m_subscription << " from event "
                    << m_last.sequence;
      return true;
    }
    SKY_LOG(info) << "CUPS: The subscription to job events of the last run is gone; subscribing afresh";
  }
  return SubscribeAfresh(dial, saved);
}

bool JobEndsCUPS::SubscribeAfresh(const Dial& dial, Saved& saved) {
  const std::string nonce = NewNonce();
  int id = 0;
  {
    CupsConnection http = dial.Connect();
    if (http.get() == nullptr) {
      Failed("the print server can't be reached", true);
      return false;
    }
    ipp_t* request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    // server-started marks a new run of the server, whose job ids may start again at 1 (job-created
    // then tells a new job of a known id from a known job kept in the spool).
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", kEventCount, nullptr, kEvents);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", m_settings.lease_seconds);
    if (!nonce.empty()) {
      ippAddOctetString(request, IPP_TAG_SUBSCRIPTION, "notify-user-data", nonce.data(),
                        static_cast<int>(nonce.size()));
    }
    IppResponse response(http.Do(request, "/"), ippDelete);
    ipp_attribute_t* attr = Succeeded(response)
                                ? ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER)
                                : nullptr;
    if (attr == nullptr) {
      const std::string why = "no subscription to them can be made: " + http.Failure();
      Failed(why, http.Unreachable());
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto now = std::chrono::steady_clock::now();
      if (m_unsubscribed_since == std::chrono::steady_clock::time_point{}) m_unsubscribed_since = now;
      m_subscribe_at = now + std::chrono::milliseconds(std::min<long long>(
                                 kMaxSubscribeWaitMs, 1000LL << std::min(m_subscribe_failures++, 16)));
      return false;
    }
    id = ippGetInteger(attr, 0);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state_read = true;
  MergeSaved(saved.jobs);
  // The jobs known so far may have ended unseen: the new subscription tells only those CUPS still has.
  m_unconfirmed = true;
  m_subscription = id;
  m_nonce = nonce;
  m_last = Event();
  m_more_waiting = false;
  m_unsubscribed_since = {};
  m_subscribe_failures = 0;
  m_subscribe_at = {};
  m_unsubscribed_said = false;
  m_renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.lease_seconds / 3);
  m_dirty = true;
  SKY_LOG(debug) << "CUPS: Subscribed to job events, subscription " << m_subscription;
  return true;
}

bool JobEndsCUPS::RenewWhenDue(const Dial& dial) {
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::chrono::steady_clock::now() < m_renew_at) return true;
    id = m_subscription;
  }
  const Answer renewed = Renew(dial, id);
  if (renewed == Answer::kGone) return Resubscribe(dial, "its lease ran out or the server lost it");
  return renewed == Answer::kOk;
}

JobEndsCUPS::Answer JobEndsCUPS::FindSubscription(const Dial& dial, const Subscription& named) {
  CupsConnection http = dial.Connect();
  if (http.get() == nullptr) {
    Failed("the print server can't be reached", true);
    return Answer::kFailed;
  }
  ipp_t* request = NewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", named.id);
  static const char* const kAttributes[] = {"notify-events", "notify-pull-method", "notify-job-id",
                                            "notify-recipient-uri", "notify-user-data", "notify-subscriber-user-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, kAttributes);
  IppResponse response(http.Do(request, "/"), ippDelete);
  if (response && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return Answer::kGone;
  if (!Succeeded(response)) {
    Failed("the subscription to them can't be asked for: " + http.Failure(), http.Unreachable());
    return Answer::kFailed;
  }
  // Ours: this user's, pulled, these events from every queue, and the nonce given to it.
  std::vector<std::string> events, wanted(kEvents, kEvents + kEventCount);
  bool pulled = false, one_job = false;
  std::string nonce, user;
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr; attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_SUBSCRIPTION || name == nullptr) continue;
    const std::string key = name;
    if (key == "notify-events") {
      for (int i = 0; i < ippGetCount(attr) && i <= kEventCount; ++i) {
        const char* text = ippGetString(attr, i, nullptr);
        events.push_back(text ? text : "");
      }
    } else if (key == "notify-pull-method") {
      const char* text = ippGetString(attr, 0, nullptr);
      pulled = text != nullptr && std::string(text) == "ippget";
    } else if (key == "notify-job-id" || key == "notify-recipient-uri") {
      one_job = true;  // one job's, or pushed elsewhere
    } else if (key == "notify-user-data" && ippGetValueTag(attr) == IPP_TAG_STRING) {
      int length = 0;
      const void* data = ippGetOctetString(attr, 0, &length);
      if (data != nullptr && length > 0) nonce.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    } else if (key == "notify-subscriber-user-name") {
      const char* text = ippGetString(attr, 0, nullptr);
      user = text ? text : "";
    }
  }
  std::sort(events.begin(), events.end());
  std::sort(wanted.begin(), wanted.end());
  const bool ours = pulled && !one_job && events == wanted && nonce == named.nonce &&
                    (user.empty() || user == cupsUser());
  return ours ? Answer::kOk : Answer::kGone;
}

JobEndsCUPS::Answer JobEndsCUPS::Renew(const Dial& dial, int id) {
  CupsConnection http = dial.Connect();
  if (http.get() == nullptr) {
    Failed("the print server can't be reached", true);
    return Answer::kFailed;
  }
  ipp_t* request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", m_settings.lease_seconds);
  IppResponse response(http.Do(request, "/"), ippDelete);
  if (Succeeded(response)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_renew_at = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.lease_seconds / 3);
    return Answer::kOk;
  }
  if (response && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return Answer::kGone;
  Failed("the subscription to them can't be renewed: " + http.Failure(), http.Unreachable());
  return Answer::kFailed;
}

bool JobEndsCUPS::ListAlive(const Dial& dial, std::vector<std::string>& uuids) {
  uuids.clear();
  CupsConnection http = dial.Connect();
  if (http.get() == nullptr) {
    Failed("the print server can't be reached", true);
    return false;
  }
  ipp_t* request = NewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  static const char* const kAttributes[] = {"job-id", "job-uuid"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
  IppResponse response(http.Do(request, "/"), ippDelete);
  if (response && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return true;  // none
  if (!Succeeded(response)) {
    Failed("the jobs CUPS has can't be listed: " + http.Failure(), http.Unreachable());
    return false;
  }
  for (ipp_attribute_t* attr = ippFindAttribute(response.get(), "job-uuid", IPP_TAG_URI); attr != nullptr;
       attr = ippFindNextAttribute(response.get(), "job-uuid", IPP_TAG_URI)) {
    const char* text = ippGetString(attr, 0, nullptr);
    if (text != nullptr) uuids.push_back(text);
  }
  std::sort(uuids.begin(), uuids.end());
  return true;
}

void JobEndsCUPS::SetEnded(Job& job, int state) {
  job.state = state;
  job.before_start = false;
  job.end_order = ++m_ends;
  m_dirty = true;
}

JobEndsCUPS::Answer JobEndsCUPS::Fetch(const Dial& dial, int id, int from_sequence, std::vector<Event>& events) {
  events.clear();
  CupsConnection http = dial.Connect();
  if (http.get() == nullptr) {
    Failed("the print server can't be reached", true);
    return Answer::kFailed;
  }
  ipp_t* request = NewRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", from_sequence);
  // This server answers at once whatever is asked: the reader's interval stands in for waiting.
  ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 0);
  IppResponse response(http.Do(request, "/"), ippDelete);
  if (response && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return Answer::kGone;
  if (!Succeeded(response)) {
    Failed("they can't be fetched: " + http.Failure(), http.Unreachable());
    return Answer::kFailed;
  }
  // One attribute group per event, separated by an attribute without a name. The rest of a long
  // answer waits for the next read.
  Event event;
  bool in_event = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr; attr = ippNextAttribute(response.get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION || name == nullptr) {
      if (in_event && event.sequence > 0) events.push_back(event);
      if (events.size() >= kMaxEventsPerRead) return Answer::kOk;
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
  return Answer::kOk;
}

void JobEndsCUPS::Know(int job_id, const std::string& uuid) {
  if (job_id <= 0 || uuid.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Job& job = m_jobs[job_id];
    if (job.uuid != uuid) {
      job = Job();
      job.uuid = uuid;
      m_dirty = true;
    }
    job.before_start = false;
    m_woken = true;  // an open job: the reader reads every interval from now
    while (m_jobs.size() > kMaxJobs) {
      // The oldest end goes first; without one, the oldest job.
      auto oldest = m_jobs.end();
      for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        if (it->second.state != 0 && (oldest == m_jobs.end() || it->second.end_order < oldest->second.end_order)) {
          oldest = it;
        }
      }
      m_jobs.erase(oldest != m_jobs.end() ? oldest : m_jobs.begin());
    }
  }
  m_wake.notify_all();
}

void JobEndsCUPS::Seen(int job_id, const std::string& uuid, int ended_state) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto known = m_jobs.find(job_id);
  if (known == m_jobs.end() || known->second.state != 0) return;
  if (known->second.uuid != uuid) {
    m_jobs.erase(known);  // its id names another job now
  } else if (ended_state != 0) {
    SetEnded(known->second, ended_state);  // CUPS keeps its history: nothing more to read for it
  } else {
    known->second.before_start = false;
  }
  m_dirty = true;
}

JobEndsCUPS::End JobEndsCUPS::EndOf(int job_id, PrintJobDetails& details) {
  const bool read = Read();
  End end = End::kNone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto known = m_jobs.find(job_id);
    if (known != m_jobs.end() && known->second.state != 0) {
      details.Clear();
      details.platform_status = known->second.state;
      details.ended = true;
      details.uuid = known->second.uuid;
      return End::kEnded;
    }
    const bool unsubscribed_long =
        m_unsubscribed_since != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - m_unsubscribed_since >= std::chrono::milliseconds(m_settings.unsubscribed_bound_ms);
    if (known == m_jobs.end()) {
      // Not watched by the events: none can tell its end, unless the last run's file may still name
      // it. That file has been read (a read worked, or it was taken in), there is none, or it never
      // will be read (no subscription for too long): nothing is to come.
      const bool file_read = read || m_state_read;
      const bool no_file = m_state_file.empty();
      const bool file_waits = !file_read && !no_file && !unsubscribed_long;
      end = file_waits ? End::kCannotTell : End::kNone;
    } else if (unsubscribed_long) {
      // No end can come while no subscription can be made: the job is not waited for past the bound.
      if (!m_unsubscribed_said) {
        SKY_LOG(warning) << "CUPS: No subscription to job events could be made for "
                         << m_settings.unsubscribed_bound_ms / 1000
                         << " s; a job CUPS no longer has is counted missing";
        m_unsubscribed_said = true;
      }
      m_jobs.erase(known);
      m_dirty = true;
    } else if (!read || m_more_waiting) {
      end = End::kCannotTell;
    } else {
      // CUPS tells a job's end before it drops the job, and every event was read: none is to come.
      m_jobs.erase(known);
      m_dirty = true;
    }
  }
  Flush();
  return end;
}

bool JobEndsCUPS::UnendedLocked() const {
  for (const auto& job : m_jobs) {
    if (job.second.state == 0) return true;
  }
  return false;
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
  std::lock_guard<std::mutex> writing(m_file_mutex);
  std::filesystem::path file;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty || m_state_file.empty() || m_subscription == 0) return;
    file = m_state_file;
    text = StateText();
    m_dirty = false;
  }
  // Not synced: an older file (or none) after a power loss only leaves the next run knowing less.
  const int error = base::WriteFileAtomically(file, text, false);
  if (error != 0) {
    // Tried again at the next change; meanwhile the next run finds an older state, which it only
    // reads on from (or cannot use).
    if (!m_save_failed) {
      SKY_LOG(warning) << "CUPS: What the job events told can't be kept in " << file.string() << ": "
                       << std::strerror(error);
    }
    m_save_failed = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dirty = true;
    return;
  }
  m_save_failed = false;
}

bool JobEndsCUPS::LoadState(const std::filesystem::path& file, Saved& saved) {
  if (file.empty()) return false;
  base::RemoveLeftoverTemporaryFiles(file);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return false;  // none yet
  auto unusable = [&file](const std::string& why) {
    SKY_LOG(warning) << "CUPS: " << file.string() << " is not used: " << why
                     << "; the job events are read as by a first run";
    return false;
  };
  if (size > kMaxStateFileBytes) return unusable("it is too long");
  std::ifstream in(file);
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
        job.state = state;
      }
    }
    if (!good || (fields >> rest)) return unusable("line " + std::to_string(number) + " can't be read");
  }
  if (in.bad() || !have_subscription || !have_last || !have_end) return unusable("it is cut short");
  if (std::getline(in, line)) return unusable("it goes on after its end");
  return true;
}

}  // namespace aio
