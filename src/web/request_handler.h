#ifndef SKYRELAY_WEB_REQUEST_HANDLER_H
#define SKYRELAY_WEB_REQUEST_HANDLER_H

#include <functional>
#include <map>
#include <string>

#include "web/print_admins.h"
#include "web/reply.h"
#include "web/request.h"
#include "web/summary_log.h"

namespace http {
namespace server {

// Turns each complete request into one call of the web delegate, then into a reply: the delegate's
// JSON answer for an action, or a file of the user interface from the web root in the user's language.
class action_runner;

class request_handler {
 public:
  typedef std::map<std::string, std::string> Params;
  // Called as the delegate: handler name, parameters, results.
  typedef std::function<void(const std::string&, const Params&, Params&)> Dispatch;
  // True for the actions that may block (on the network or on another thread).
  typedef std::function<bool(const std::string& handler)> MayBlock;
  // Called on the server's thread once the reply is complete.
  typedef std::function<void()> Done;

  // The mail domain appended to an account name without '@'.
  static const char kDefaultMailDomain[];
  // The body (JSON, status 503) that answers an action while the server stops: it did not run, or
  // the stop may have cut it short.
  static const char kStoppingAnswer[];

  // doc_root: the web root; files are served only from inside it.
  explicit request_handler(const std::string& doc_root, Dispatch dispatch = Dispatch());
  ~request_handler();
  request_handler(const request_handler&) = delete;
  request_handler& operator=(const request_handler&) = delete;

  // The port the server listens on: only requests whose Host names it on the loopback are answered.
  void set_port(unsigned short port) { m_port = port; }

  // Who may use the pages and actions (by default root and this process's user); everyone else is
  // answered 403 with a page (refused.html of the user's language folder), or for an action a JSON
  // refusal, that says who may and what to do, and nothing runs. The refusals' warnings are
  // summarised: the first each minute, then their count.
  void set_admins(const print_admins& admins) { m_admins = admins; }

  // Actions for which may_block answers true run on runner's thread, never on the server's.
  void set_action_runner(action_runner* runner, MayBlock may_block);

  // Fills the whole reply (status, headers, content) for a complete request, every action on the
  // calling thread.
  void handle_request(const request& req, reply& rep);
  // The same, then done: at once, or for an action that may block once it has answered on the action
  // thread (done then runs on the server's thread; rep must live until then). An action that cannot
  // be queued is answered 503; one the stopping server drops, or that returns once it stops, 503 with
  // kStoppingAnswer.
  void handle_request(const request& req, reply& rep, const Done& done);

  // Decodes %XX escapes (exactly two hexadecimal digits) and '+' as a blank. False on a short or
  // malformed escape.
  static bool url_decode(const std::string& in, std::string& out);
  // The handler name of a decoded path: "defaultPage" for "/", the empty path and any path with a '.'
  // after its first '/'; else the run of characters after the first '/' up to a separator.
  static void uri_decode(const std::string& path, std::string& name);
  // From start, the index before the first separator, or the last index of text; 0 when start is at
  // or past the end.
  static int GetHandlerNameEnd(const std::string& text, int start);

  // Inserts the language folder chosen from an Accept-Language value (lower case). False when the
  // value is empty.
  bool GetDefaultLanguageFromHTMLHead(const std::string& language, const std::string& doc_root,
                                      std::string& path);
  // Inserts the language folder chosen from the system's locale.
  void GetDefaultLanguagePath(const std::string& doc_root, std::string& path);

 private:
  // Checks the request and builds the delegate's parameters. False when rep already holds the answer.
  bool Prepare(const request& req, reply& rep, std::string& path, std::string& handler, Params& params);
  // The 403 answer to someone who is not a print administrator: who may use the connector and what
  // to do, as JSON for an action, else the refusal page in the user's language.
  reply RefusalReply(const std::string& handler, const request& req);
  // The 403 answer to a request for another host name: the addresses that serve the page, in the
  // user's language.
  reply OtherHostReply(const request& req);
  // page of the user's language folder with text in place of mark, answered 403; the fallback text
  // in plain HTML when the page cannot be served.
  reply PageReply(const char* page, const char* mark, const std::string& text, const std::string& fallback,
                  const request& req);
  // The reply from the delegate's results.
  void Finish(const std::string& path, const std::string& handler, Params& results,
              const request& req, reply& rep);
  bool IsAllowedHost(const request& req) const;
  bool IsAdministrator(const request& req) const;
  bool IsSameOrigin(const request& req) const;
  void ServeFile(std::string path, const request& req, reply& rep);
  // Opens web root + path for reading, never leaving the root; -1 when that fails.
  int OpenInsideRoot(const std::string& path) const;

  std::string m_doc_root;
  std::string m_canonical_root;
  Dispatch m_dispatch;
  unsigned short m_port = 0;
  int m_root_fd = -1;
  action_runner* m_runner = nullptr;
  MayBlock m_may_block;
  print_admins m_admins;
  // Anyone on the host can send refused requests: their warnings are summarised, each kind on its own,
  // so that one kind never hides the first of another.
  summary_log m_host_refusals{"refused requests for another host"};
  summary_log m_user_refusals{"refused requests of users who are not print administrators"};
  summary_log m_origin_refusals{"refused actions from another origin"};
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_REQUEST_HANDLER_H
