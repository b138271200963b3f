#ifndef SKYRELAY_TESTS_SUPPORT_DEVCLOUD_H
#define SKYRELAY_TESTS_SUPPORT_DEVCLOUD_H

// A running devcloud (testbed/devcloud): the local cloud print, e-mail print, sign-in and XMPP push
// services. The constructor starts `devcloud serve` on a fresh temporary state folder and waits
// until it has written endpoints.json; the destructor stops it with SIGTERM and removes the folder.
//
//   testsupport::DevCloud cloud;
//   CurlSettings s; s.ca_file = cloud.ca_file();
//   Json::Value tokens = cloud.IssueTokens();          // a print and an XMPP token, no sign-in
//   Json::Value job = cloud.QueueJob(printer_id, "%PDF-1.4 ...");
//   cloud.WaitForJobStatus(job["id"].asString(), "done", std::chrono::seconds(10));
//
// The admin helpers throw std::runtime_error when devcloud cannot be reached or answers with an
// error status (use Admin() to look at an error answer yourself).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <json/json.h>

namespace test_support {
class TempFolder;
}

namespace testsupport {

// Parses JSON text; throws std::runtime_error, naming what was parsed, when it is not JSON.
Json::Value ParseJson(const std::string& text, const std::string& what = "the text");

class DevCloud {
 public:
  struct Options {
    std::string user;      // empty: devcloud's default account (tester@devcloud.test)
    std::string password;  // empty: a random password (see password())
    bool verbose = false;  // devcloud logs every request and XMPP stanza on stderr
    // Kept connections idle for longer are taken as closed by the server (--keepalive-timeout;
    // POST /keepalive changes it later); zero: never.
    std::chrono::milliseconds keepalive_timeout{0};
    std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
  };

  DevCloud();
  explicit DevCloud(const Options& options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // The values of endpoints.json.
  const std::string& cloudprint_url() const { return m_cloudprint_url; }  // https, ends in /cloudprint
  const std::string& eprint_url() const { return m_eprint_url; }          // http, no trailing slash
  const std::string& signin_url() const { return m_signin_url; }          // https .../accounts/ClientLogin
  const std::string& xmpp_host() const { return m_xmpp_host; }
  int xmpp_port() const { return m_xmpp_port; }
  const std::string& xmpp_domain() const { return m_xmpp_domain; }
  const std::string& xmpp_auth_namespace() const { return m_xmpp_auth_namespace; }
  const std::string& push_channel() const { return m_push_channel; }
  const std::string& ca_file() const { return m_ca_file; }
  const std::string& admin_url() const { return m_admin_url; }            // http, no trailing slash
  const std::string& user() const { return m_user; }
  const std::string& password() const { return m_password; }
  const Json::Value& endpoints() const { return m_endpoints; }
  const std::string& state_dir() const { return m_state_dir; }

  // One admin request: method "GET", "POST" or "DELETE", path such as "/jobs"; body is sent as JSON
  // when not null. Answers the parsed JSON; status receives the HTTP status when not null. Throws
  // only when devcloud cannot be reached or the answer is not JSON.
  Json::Value Admin(const std::string& method, const std::string& path,
                    const Json::Value* body = nullptr, long* status = nullptr) const;

  // POST /jobs with the given object ("printer", "title", "content_type", "document_base64" or
  // "document_path", "ticket", "tags"); answers {"id": job id, "printer": printer id, ...}.
  Json::Value QueueJob(const Json::Value& job) const;
  // The same from parts: the document bytes are sent Base64-encoded.
  Json::Value QueueJob(const std::string& printer, const std::string& document,
                       const Json::Value& ticket = Json::Value(Json::objectValue),
                       const std::vector<std::string>& tags = {},
                       const std::string& content_type = "application/pdf",
                       const std::string& title = "test job") const;
  // POST /printers: a printer stored in the cloud as if registered earlier ("name", "proxy",
  // "description", "status", "capsHash", "capabilities", "defaults", "tags"); answers it with its id.
  Json::Value AddPrinter(const Json::Value& printer) const;
  Json::Value ListPrinters() const;                     // the "printers" array of GET /printers
  Json::Value GetJob(const std::string& id) const;      // GET /jobs/<id>: {"id","printer","status",...}
  Json::Value EnableEmailAddress(const std::string& printer_id, const std::string& address) const;
  Json::Value EPrintRegistrations() const;              // the "registrations" array of GET /eprint
  Json::Value Revoke() const;                           // POST /revoke
  Json::Value InjectFault(const Json::Value& fault) const;  // POST /faults
  Json::Value DropXmpp() const;                         // POST /xmpp/drop
  Json::Value XmppSessions() const;                     // the "sessions" array of GET /xmpp/sessions
  // POST /xmpp/push: {"proxy" or "channel", "from", "data", "unsubscribed_too"}; answers {"pushed": n}.
  Json::Value Push(const Json::Value& push) const;
  Json::Value Requests() const;                         // the "requests" array of GET /requests
  void ClearRequests() const;                           // DELETE /requests
  // The account's pending captcha {"required", "token", "answer", "url", ...} (GET /signin/captcha),
  // and forcing (or clearing) one for the next sign-in (POST /signin/captcha).
  Json::Value Captcha() const;
  Json::Value RequireCaptcha(bool required = true) const;
  // A print token and an XMPP token for the account, without a sign-in:
  // {"user", "print_token", "xmpp_token"}.
  // Tokens of user (default: the first account), without a sign-in.
  Json::Value IssueTokens(const std::string& user = std::string()) const;
  Json::Value AddAccount(const std::string& user, const std::string& password) const;  // POST /accounts

  // The waits below block inside devcloud until the change happens (or timeout passes), so no test
  // polls. Each answers whether the change happened.
  // The connector has reported status ("in_progress", "done", "error", ...) for the job.
  bool WaitForJobStatus(const std::string& job_id, const std::string& status,
                        std::chrono::milliseconds timeout) const;
  // An XMPP session of the account has subscribed the channel of proxy_id.
  bool WaitForXmppSubscription(const std::string& proxy_id, std::chrono::milliseconds timeout) const;
  // At least count printers are stored; answers them in printers when not null.
  bool WaitForPrinters(size_t count, std::chrono::milliseconds timeout,
                       Json::Value* printers = nullptr) const;
  // At least count requests of service ("cloudprint", "eprint", "signin"; empty: any) whose path
  // begins with path_prefix were made; answers them in requests when not null.
  bool WaitForRequests(const std::string& service, const std::string& path_prefix, size_t count,
                       std::chrono::milliseconds timeout, Json::Value* requests = nullptr) const;

 private:
  void Start(const Options& options);
  void Stop();
  void ReadEndpoints(const std::string& path);
  std::string AdminCall(const std::string& method, const std::string& path, const std::string& body,
                        long& status) const;
  Json::Value Checked(const std::string& method, const std::string& path,
                      const Json::Value* body = nullptr) const;

  pid_t m_pid = -1;
  int m_pidfd = -1;
  std::unique_ptr<test_support::TempFolder> m_state_folder;
  std::string m_state_dir;
  Json::Value m_endpoints;
  std::string m_cloudprint_url, m_eprint_url, m_signin_url, m_xmpp_host, m_xmpp_domain,
      m_xmpp_auth_namespace, m_push_channel, m_ca_file, m_admin_url, m_user, m_password;
  int m_xmpp_port = 0;
};

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_SUPPORT_DEVCLOUD_H
