/*
 * Runs the devcloud test service as a child python3 process and talks to its HTTP admin API. Start
 * creates a temporary state folder, forks `devcloud serve` into it and blocks until endpoints.json
 * appears, then ReadEndpoints copies its values into members. Stop ends the child and removes the
 * folder; both the destructor and a failing constructor run it. Each helper except Admin goes
 * through Checked, which calls Admin, which calls AdminCall. AdminCall makes one curl request
 * against admin_url, Admin sends the body as JSON and parses the answer, and Checked turns a
 * status outside 200–299 into an exception.
 */
#include "DevCloud.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Base64.h"
#include "base/CurlSetup.h"
#include "base/SimpleUrlFetcher.h"
#include "base/TempFolder.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The environment variable wins when it is set and non-empty; an empty value falls back to the
// compile-time default root, as an unset one does.
std::string DevCloudScript() {
  const char* source = std::getenv("SKYRELAY_SOURCE_DIR");
  std::string root = source && *source ? source : SKYRELAY_SOURCE_DIR_DEFAULT;
  return root + "/testbed/devcloud/devcloud";
}

// An empty indentation makes jsoncpp write the value on one line, which keeps request bodies and
// error messages compact.
std::string ToJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Percent-encodes text for a query string so that a job id or channel with spaces or slashes stays
// one parameter, e.g. "a b" becomes "a%20b". The curl copy is freed before returning, and a null
// result throws.
std::string Escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::runtime_error("DevCloud: curl_easy_escape failed");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Closes the descriptor it holds when it goes out of scope.
class FileDescriptor {
 public:
  // Wraps the inotify descriptor in Start so that it is closed on every throw. The int conversion
  // lets it go straight to poll, read and inotify calls, and deleted copies keep two wrappers from
  // closing one descriptor.
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  operator int() const { return m_fd; }

 private:
  int m_fd;
};

int PidfdOpen(pid_t pid) {
  // Returns a descriptor that polls readable once the process exits, or -1 on failure; Start and
  // Stop then work without it.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits up to timeout for the fd to become readable; true when it did.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // rc 0 is a timeout and a negative rc is another poll error; both answer false.
  return rc > 0;
}

}  // namespace

// Used for endpoints.json and every admin answer. The message carries the parser's errors and the
// whole text, so a failing test shows what devcloud sent.
Json::Value ParseJson(const std::string& text, const std::string& what) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::runtime_error(what + " is not JSON: " + errors + " in: " + text);
  }
  return value;
}

DevCloud::DevCloud() : DevCloud(Options()) {}

// Start may throw after it has forked the child or created the folder. The destructor does not run
// for a constructor that throws, so Stop is called here before rethrowing.
DevCloud::DevCloud(const Options& options) {
  try {
    Start(options);
  } catch (...) {
    Stop();
    throw;
  }
}

DevCloud::~DevCloud() { Stop(); }

void DevCloud::Start(const Options& options) {
  m_state_folder = std::make_unique<test_support::TempFolder>("devcloud");
  m_state_dir = m_state_folder->path().string();
  const std::string endpoints = m_state_dir + "/endpoints.json";

  // Watch the folder before the child starts, so the rename that publishes endpoints.json
  // cannot be missed.
  const FileDescriptor watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch < 0) throw std::runtime_error("DevCloud: inotify_init1 failed");
  if (inotify_add_watch(watch, m_state_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("DevCloud: inotify_add_watch failed");
  }

  // Optional flags are added only for non-empty or positive options, so devcloud's own defaults
  // apply otherwise.
  std::vector<std::string> args = {"python3", DevCloudScript(), "serve", "--state-dir", m_state_dir};
  if (!options.user.empty()) args.insert(args.end(), {"--user", options.user});
  if (!options.password.empty()) args.insert(args.end(), {"--password", options.password});
  if (options.verbose) args.push_back("--verbose");
  // The flag takes seconds as a decimal: 1500 ms becomes 1.5, which std::to_string writes as
  // "1.500000".
  if (options.keepalive_timeout.count() > 0) {
    args.insert(args.end(), {"--keepalive-timeout",
                             std::to_string(options.keepalive_timeout.count() / 1000.0)});
  }
  std::vector<char*> argv;
  // The char pointers point into args, which the forked child inherits as it is, so they stay
  // valid through execvp.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("DevCloud: fork failed");
  if (m_pid == 0) {
    // Ends with the test process, also when that one dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test process died before prctl took effect, the child has already been reparented and
    // would never get the signal, so it quits instead of running on.
    if (getppid() != parent) _exit(127);
    // The service's stdout joins the test's stderr, so its output appears beside the test's.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp("python3", argv.data());
    // Reached only when execvp fails, e.g. when there is no python3 on PATH. _exit skips the
    // atexit handlers and destructors copied from the parent.
    _exit(127);
  }
  m_pidfd = PidfdOpen(m_pid);

  const auto deadline = Clock::now() + options.start_timeout;
  // Each pass waits for an inotify event or for the child's exit, then checks again. An unrelated
  // event just loops, and the remaining time is recomputed so that the total wait stays within
  // start_timeout.
  while (!std::filesystem::exists(endpoints)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("DevCloud: no endpoints.json in time");
    pollfd fds[2] = {{watch, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
    // Without a pidfd only the watch is polled, so an early child exit shows only as the deadline
    // passing.
    int rc = poll(fds, m_pidfd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    // EINTR falls through to the next deadline check.
    if (rc < 0 && errno != EINTR) throw std::runtime_error("DevCloud: poll failed");
    if (m_pidfd >= 0 && (fds[1].revents & POLLIN)) {
      throw std::runtime_error("DevCloud: devcloud exited before it was ready");
    }
    char events[4096];
    // The watch is non-blocking, so this drains queued events until read fails. Events left unread
    // would make poll return at once on every pass.
    while (read(watch, events, sizeof events) > 0) {
    }
  }
  ReadEndpoints(endpoints);
}

void DevCloud::ReadEndpoints(const std::string& path) {
  // asString and asInt give an empty string and 0 for keys that devcloud did not write, so a
  // missing key surfaces later rather than here.
  m_endpoints = ParseJson(test_support::ReadFile(path), "DevCloud: endpoints.json");
  auto get = [this](const char* key) { return m_endpoints[key].asString(); };
  m_cloudprint_url = get("cloudprint_url");
  m_eprint_url = get("eprint_url");
  m_signin_url = get("signin_url");
  m_xmpp_host = get("xmpp_host");
  m_xmpp_port = m_endpoints["xmpp_port"].asInt();
  m_xmpp_domain = get("xmpp_domain");
  m_xmpp_auth_namespace = get("xmpp_auth_namespace");
  m_push_channel = get("push_channel");
  m_ca_file = get("ca_file");
  m_admin_url = get("admin_url");
  m_user = get("user");
  m_password = get("password");
}

void DevCloud::Stop() {
  if (m_pid > 0) {
    // SIGTERM comes first so devcloud can shut down. With a pidfd it gets up to 10 s to exit
    // before SIGKILL; without one, SIGKILL follows at once.
    kill(m_pid, SIGTERM);
    if (m_pidfd < 0 || !WaitReadable(m_pidfd, std::chrono::seconds(10))) {
      kill(m_pid, SIGKILL);
    }
    int status = 0;
    // waitpid reaps the child so no zombie remains; the stop test relies on this when it probes
    // the pid with kill(pid, 0).
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }
  if (m_pidfd >= 0) {
    close(m_pidfd);
    m_pidfd = -1;
  }
  // The folder is removed only after the child is gone, so devcloud is no longer writing into it
  // while it is deleted.
  m_state_folder.reset();
  m_state_dir.clear();
}

std::string DevCloud::AdminCall(const std::string& method, const std::string& path,
                                const std::string& body, long& status) const {
  // Global init comes before curl_easy_init, and the shared_ptr frees the handle on every path,
  // including the throws below.
  base::CurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("DevCloud: curl_easy_init failed");
  std::shared_ptr<CURL> guard(curl, curl_easy_cleanup);
  base::CurlSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  // Waiting admin calls stay silent up to their own timeout_ms (at most 120 s).
  settings.transfer_timeout = std::chrono::seconds(150);
  settings.stall_timeout = std::chrono::seconds(0);
  if (base::ConfigureCurlHandle(curl, settings) != CURLE_OK) {
    throw std::runtime_error("DevCloud: curl set-up failed");
  }
  std::string answer;
  const std::string url = m_admin_url + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::shared_ptr<curl_slist> free_headers(headers, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the admin API is on loopback, never proxied
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Only POST attaches the body, so GET and DELETE go without one even when Admin was given a
  // body. POSTFIELDS does not copy; body outlives curl_easy_perform as a reference parameter.
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base::writeResponseString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // An HTTP error status is not a curl failure: the call returns with the status set, and Checked
  // decides on it.
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    throw std::runtime_error("DevCloud: admin request " + method + " " + path +
                             " failed: " + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return answer;
}

Json::Value DevCloud::Admin(const std::string& method, const std::string& path,
                            const Json::Value* body, long* status) const {
  long code = 0;
  // A null body becomes an empty string, which only a POST would send, as zero bytes.
  std::string answer = AdminCall(method, path, body ? ToJson(*body) : std::string(), code);
  if (status) *status = code;
  // The answer is parsed before the status is looked at, so an error answer that is not JSON
  // throws here rather than in Checked.
  return ParseJson(answer, "DevCloud: the answer to " + method + " " + path);
}

Json::Value DevCloud::Checked(const std::string& method, const std::string& path,
                              const Json::Value* body) const {
  long status = 0;
  Json::Value answer = Admin(method, path, body, &status);
  // For example, a 404 throws with the compact answer text, while a 201 passes.
  if (status < 200 || status > 299) {
    throw std::runtime_error("DevCloud: " + method + " " + path + " answered " +
                             std::to_string(status) + ": " + ToJson(answer));
  }
  return answer;
}

Json::Value DevCloud::QueueJob(const Json::Value& job) const { return Checked("POST", "/jobs", &job); }

Json::Value DevCloud::QueueJob(const std::string& printer, const std::string& document,
                               const Json::Value& ticket, const std::vector<std::string>& tags,
                               const std::string& content_type, const std::string& title) const {
  Json::Value job(Json::objectValue);
  job["printer"] = printer;
  job["title"] = title;
  job["content_type"] = content_type;
  // Base64 keeps arbitrary document bytes valid inside a JSON string.
  job["document_base64"] =
      base::Base64::base64_encode(document.data(), static_cast<unsigned int>(document.size()));
  job["ticket"] = ticket;
  // tags is set to an empty array first, so an empty list still sends [] rather than null.
  job["tags"] = Json::Value(Json::arrayValue);
  for (const auto& tag : tags) job["tags"].append(tag);
  return QueueJob(job);
}

Json::Value DevCloud::AddPrinter(const Json::Value& printer) const {
  return Checked("POST", "/printers", &printer);
}

Json::Value DevCloud::Push(const Json::Value& push) const { return Checked("POST", "/xmpp/push", &push); }

// A missing "printers" key answers a null value, whose size is 0.
Json::Value DevCloud::ListPrinters() const { return Checked("GET", "/printers")["printers"]; }

Json::Value DevCloud::GetJob(const std::string& id) const { return Checked("GET", "/jobs/" + id); }

Json::Value DevCloud::EnableEmailAddress(const std::string& printer_id,
                                         const std::string& address) const {
  Json::Value body(Json::objectValue);
  body["email_address"] = address;
  return Checked("POST", "/eprint/" + printer_id, &body);
}

Json::Value DevCloud::EPrintRegistrations() const {
  return Checked("GET", "/eprint")["registrations"];
}

Json::Value DevCloud::Revoke() const {
  // An empty object is sent so the POST carries the JSON body {}.
  Json::Value empty(Json::objectValue);
  return Checked("POST", "/revoke", &empty);
}

Json::Value DevCloud::InjectFault(const Json::Value& fault) const {
  return Checked("POST", "/faults", &fault);
}

Json::Value DevCloud::DropXmpp() const {
  Json::Value empty(Json::objectValue);
  return Checked("POST", "/xmpp/drop", &empty);
}

Json::Value DevCloud::XmppSessions() const { return Checked("GET", "/xmpp/sessions")["sessions"]; }

Json::Value DevCloud::Requests() const { return Checked("GET", "/requests")["requests"]; }

void DevCloud::ClearRequests() const { Checked("DELETE", "/requests"); }

Json::Value DevCloud::Captcha() const { return Checked("GET", "/signin/captcha"); }

Json::Value DevCloud::RequireCaptcha(bool required) const {
  Json::Value body(Json::objectValue);
  body["required"] = required;
  return Checked("POST", "/signin/captcha", &body);
}

Json::Value DevCloud::IssueTokens(const std::string& user) const {
  Json::Value body(Json::objectValue);
  if (!user.empty()) body["user"] = user;
  return Checked("POST", "/tokens", &body);
}

Json::Value DevCloud::AddAccount(const std::string& user, const std::string& password) const {
  Json::Value body(Json::objectValue);
  body["user"] = user;
  body["password"] = password;
  return Checked("POST", "/accounts", &body);
}

bool DevCloud::WaitForJobStatus(const std::string& job_id, const std::string& status,
                                std::chrono::milliseconds timeout) const {
  // devcloud holds the GET until the job reaches status or timeout_ms passes. The status is
  // compared here, so a job answered with another status, e.g. still "queued", gives false.
  const Json::Value job = Checked("GET", "/jobs/" + Escape(job_id) + "?status=" + Escape(status) +
                                             "&timeout_ms=" + std::to_string(timeout.count()));
  return job["status"].asString() == status;
}

bool DevCloud::WaitForXmppSubscription(const std::string& proxy_id,
                                       std::chrono::milliseconds timeout) const {
  // The channel is push_channel, then "/proxy/", then the proxy id; a subscription to it in any
  // session counts.
  const std::string channel = m_push_channel + "/proxy/" + proxy_id;
  const Json::Value sessions = Checked("GET", "/xmpp/sessions?channel=" + Escape(channel) +
                                                  "&timeout_ms=" + std::to_string(timeout.count()))["sessions"];
  for (const auto& session : sessions) {
    for (const auto& sub : session["subscriptions"]) {
      if (sub["channel"].asString() == channel) return true;
    }
  }
  return false;
}

bool DevCloud::WaitForPrinters(size_t count, std::chrono::milliseconds timeout,
                               Json::Value* printers) const {
  Json::Value found = Checked("GET", "/printers?min_count=" + std::to_string(count) +
                                         "&timeout_ms=" + std::to_string(timeout.count()))["printers"];
  // The count is checked here again because an answer after the timeout may hold fewer printers; a
  // count of 0 is always enough.
  const bool enough = found.size() >= count;
  if (printers) *printers = std::move(found);
  return enough;
}

bool DevCloud::WaitForRequests(const std::string& service, const std::string& path_prefix,
                               size_t count, std::chrono::milliseconds timeout,
                               Json::Value* requests) const {
  std::string path = "/requests?path=" + Escape(path_prefix) + "&min_count=" + std::to_string(count) +
                     "&timeout_ms=" + std::to_string(timeout.count());
  // The service filter is added only when given, so an empty service matches requests of every
  // service.
  if (!service.empty()) path += "&service=" + Escape(service);
  Json::Value found = Checked("GET", path)["requests"];
  const bool enough = found.size() >= count;
  if (requests) *requests = std::move(found);
  return enough;
}

}  // namespace testsupport
