#include "web/request_handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/LogText.h"
#include "base/LanguageHelper.h"
#include "base/Logger.h"
#include "base/StringUtility.h"
#include "web/action_runner.h"
#include "web/mime_types.h"
#include "web/request_parser.h"

namespace http {
namespace server {

const char request_handler::kDefaultMailDomain[] = "gmail.com";
const char request_handler::kStoppingAnswer[] = "{\"stopping\":true}\n";

namespace {

namespace fs = std::filesystem;

const char kDefaultPage[] = "defaultPage";
// The refusal page in each language folder, and the mark that stands for the administrators' groups.
const char kRefusalPage[] = "/refused.html";
const char kRefusalMark[] = "<!--groups-->";
// The page for a request sent to another host name, and the mark that stands for the page's addresses.
const char kOtherHostPage[] = "/otherhost.html";
const char kOtherHostMark[] = "<!--addresses-->";
const std::size_t kMaxLanguageTag = 32;

// Actions that change the service's state: only a POST from the user interface's own pages.
bool ChangesState(const std::string& handler) {
  return handler == "enableGCP" || handler == "disableGCP" || handler == "displaygetmailaddressdialog";
}

std::size_t CountHeaders(const request& req, const char* name) {
  std::size_t count = 0;
  for (const header& h : req.headers) {
    if (base::StringUtility::EqualIgnoreCase(h.name, name)) ++count;
  }
  return count;
}

bool HasControlByte(const std::string& text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// A language tag fit to name a folder: letters, digits and '-', not starting with '-'. Anything else
// gives the empty text.
std::string CheckedTag(const std::string& tag) {
  if (tag.empty() || tag.size() > kMaxLanguageTag || tag[0] == '-') return std::string();
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::string();
  }
  return tag;
}

// The first entry of an Accept-Language value without its parameters (";q=0.8") and blanks.
std::string FirstLanguageTag(const std::string& language) {
  std::string tag = language;
  const std::size_t comma = tag.find(',');
  if (comma != std::string::npos && comma != 0) tag.erase(comma);
  const std::size_t semicolon = tag.find(';');
  if (semicolon != std::string::npos) tag.erase(semicolon);
  const std::size_t first = tag.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  tag = tag.substr(first, tag.find_last_not_of(' ') - first + 1);
  return CheckedTag(tag);
}

// Puts the folder "/" + folder just before the file name of path.
void InsertFolder(std::string& path, const std::string& folder) {
  path.insert(path.rfind('/'), "/" + folder);
}

bool FolderExists(const std::string& doc_root, const std::string& path, const std::string& folder) {
  std::error_code ec;
  return fs::is_directory(doc_root + path.substr(0, path.rfind('/')) + "/" + folder, ec);
}

bool TryFolder(const std::string& doc_root, std::string& path, const std::string& folder) {
  if (folder.empty() || !FolderExists(doc_root, path, folder)) return false;
  InsertFolder(path, folder);
  return true;
}

// The server's own loopback address, "127.0.0.1:PORT", "[::1]:PORT" or "localhost:PORT" (in any
// case), with the prefix before it.
bool IsOwnAddress(const std::string& text, const char* prefix, unsigned short port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (base::StringUtility::EqualIgnoreCase(text, prefix + (host + suffix))) return true;
  }
  return false;
}

// Text fit to stand in a JSON string and in HTML: quotes, backslashes, markup and control bytes
// become blanks (it is made of user and group names).
std::string PlainText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') c = ' ';
  }
  return out;
}

// What someone who is not a print administrator is told: who may use the connector and what to do,
// nothing else.
std::string RefusalText(const print_admins& admins) {
  return "Only the host's print administrators may use this connector: " + PlainText(admins.describe()) +
         ". Ask an administrator to add you to one of these groups, or open the page as root.";
}

// The name and id of a user for the log: "nobody (uid 65534)".
std::string UserForLog(uid_t uid) {
  const std::string name = print_admins::user_name(uid);
  return (name.empty() ? std::string("a user without an account") : base::LogText(name, 64)) + " (uid " +
         std::to_string(uid) + ")";
}

// The answer to an action that a stopping server did not run, or ran while stopping.
reply StoppingReply() {
  return reply::content_reply(reply::service_unavailable, request_handler::kStoppingAnswer,
                              mime_types::extension_to_type("json"));
}

}  // namespace

request_handler::request_handler(const std::string& doc_root, Dispatch dispatch)
    : m_doc_root(doc_root), m_dispatch(std::move(dispatch)) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(doc_root, ec);
  if (!ec) m_canonical_root = canonical.string();
  m_root_fd = ::open(doc_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

request_handler::~request_handler() {
  if (m_root_fd >= 0) ::close(m_root_fd);
}

int request_handler::OpenInsideRoot(const std::string& path) const {
  if (m_root_fd < 0 || path.empty() || path[0] != '/') return -1;
  // O_NONBLOCK: a FIFO planted in the web root must not block the server.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel resolves the path strictly beneath the root: no "..", absolute or escaping links.
  struct open_how how = {};
  how.flags = static_cast<__u64>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, m_root_fd, path.c_str() + 1, &how, sizeof(how));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

  // Without openat2: resolve the path and check that it still lies inside the root.
  std::error_code ec;
  const std::string file = fs::weakly_canonical(m_doc_root + path, ec).string();
  const bool inside = !ec && !m_canonical_root.empty() && file.size() > m_canonical_root.size() + 1 &&
                      file.compare(0, m_canonical_root.size(), m_canonical_root) == 0 &&
                      file[m_canonical_root.size()] == '/';
  return inside ? ::open(file.c_str(), flags) : -1;
}

bool request_handler::IsAllowedHost(const request& req) const {
  const std::string* host = req.FindHeader("Host");
  return host && m_port != 0 && IsOwnAddress(*host, "", m_port);
}

bool request_handler::IsAdministrator(const request& req) const {
  return req.peer_known && m_admins.allows(req.peer_uid);
}

bool request_handler::IsSameOrigin(const request& req) const {
  if (const std::string* origin = req.FindHeader("Origin")) return IsOwnAddress(*origin, "http://", m_port);
  if (const std::string* referer = req.FindHeader("Referer")) {
    const std::size_t slash = referer->find('/', std::string("http://").size());
    return slash != std::string::npos && IsOwnAddress(referer->substr(0, slash), "http://", m_port);
  }
  return false;
}

void request_handler::set_action_runner(action_runner* runner, MayBlock may_block) {
  m_runner = runner;
  m_may_block = std::move(may_block);
}

reply request_handler::RefusalReply(const std::string& handler, const request& req) {
  const std::string text = RefusalText(m_admins);
  if (handler != kDefaultPage) {
    // The text begins "Only"; the answer has always said "only the host's ...".
    return reply::content_reply(reply::forbidden, "{\"refused\":\"o" + text.substr(1) + "\"}\n",
                                mime_types::extension_to_type("json"));
  }
  // The page in the user's language, with the administrators' groups in place of its mark.
  std::string groups;
  for (const std::string& name : m_admins.existing_groups()) groups += (groups.empty() ? "" : ", ") + name;
  return PageReply(kRefusalPage, kRefusalMark, groups.empty() ? "-" : PlainText(groups), text, req);
}

reply request_handler::OtherHostReply(const request& req) {
  const std::string port = std::to_string(m_port);
  const std::string addresses =
      "http://localhost:" + port + "/, http://127.0.0.1:" + port + "/, http://[::1]:" + port + "/";
  return PageReply(kOtherHostPage, kOtherHostMark, addresses,
                   "This page is served only at the addresses " + addresses + " of this computer; open one "
                   "of them.",
                   req);
}

reply request_handler::PageReply(const char* page, const char* mark, const std::string& text,
                                 const std::string& fallback, const request& req) {
  reply served;
  ServeFile(page, req, served);
  const std::size_t at = served.content.find(mark);
  if (served.status == reply::ok && at != std::string::npos) {
    std::string content = served.content;
    content.replace(at, std::strlen(mark), text);
    return reply::content_reply(reply::forbidden, std::move(content), mime_types::extension_to_type("html"));
  }
  return reply::content_reply(
      reply::forbidden,
      "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1><p>" + fallback + "</p></body></html>",
      mime_types::extension_to_type("html"));
}

bool request_handler::Prepare(const request& req, reply& rep, std::string& path, std::string& handler,
                              Params& params) {
  // Two Host headers leave it open which one was meant.
  if (CountHeaders(req, "Host") > 1) {
    rep = reply::stock_reply(reply::bad_request);
    return false;
  }
  if (!IsAllowedHost(req)) {
    m_host_refusals.warning("refused a request for another host");
    rep = OtherHostReply(req);
    return false;
  }

  // The query string never names a file or an action; it only carries form fields.
  const std::size_t question = req.uri.find('?');
  const std::string target = req.uri.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : req.uri.substr(question + 1);

  if (!url_decode(target, path) || HasControlByte(path)) {
    rep = reply::stock_reply(reply::bad_request);
    return false;
  }
  uri_decode(path, handler);

  if (!IsAdministrator(req)) {
    m_user_refusals.warning(req.peer_known ? "refused a request of the user " + UserForLog(req.peer_uid) +
                                            ": not a print administrator"
                                      : "refused a request whose sender is not known");
    rep = RefusalReply(handler, req);
    return false;
  }

  if (ChangesState(handler)) {
    if (req.method != "POST") {
      rep = reply::stock_reply(reply::method_not_allowed);
      return false;
    }
    if (!IsSameOrigin(req)) {
      m_origin_refusals.warning("refused " + handler + " from another origin");
      rep = reply::stock_reply(reply::forbidden);
      return false;
    }
  }

  // Form fields come from this request's own body (POST) or query string, the body first.
  const request_parser fields;
  const std::string body = req.method == "POST" ? req.body : std::string();
  auto field = [&](const char* key) {
    std::string value = fields.GetItem(key, body);
    return value.empty() ? fields.GetItem(key, query) : value;
  };
  params["username"] = field("username=");
  params["password"] = field("password=");
  params["captcha"] = field("captcha=");
  const std::string& user = params["username"];
  const std::size_t at = user.find('@');
  if (at == std::string::npos || at == 0) params["username"] += std::string("@") + kDefaultMailDomain;
  return true;
}

void request_handler::Finish(const std::string& path, const std::string& handler, Params& results,
                             const request& req, reply& rep) {
  if (handler != kDefaultPage) {
    rep = reply::content_reply(reply::ok, results["content"], mime_types::extension_to_type("json"));
    return;
  }
  ServeFile(path, req, rep);
}

void request_handler::handle_request(const request& req, reply& rep) {
  std::string path;
  std::string handler;
  Params params;
  if (!Prepare(req, rep, path, handler, params)) return;
  Params results;
  if (m_dispatch) m_dispatch(handler, params, results);
  Finish(path, handler, results, req, rep);
}

void request_handler::handle_request(const request& req, reply& rep, const Done& done) {
  std::string path;
  std::string handler;
  Params params;
  if (!Prepare(req, rep, path, handler, params)) {
    done();
    return;
  }
  if (!m_runner || !m_dispatch || !m_may_block || !m_may_block(handler)) {
    Params results;
    if (m_dispatch) m_dispatch(handler, params, results);
    Finish(path, handler, results, req, rep);
    done();
    return;
  }
  // The action runs on the action thread; the reply is built back on this one.
  struct outcome {
    Params results;
    bool failed = false;
  };
  auto result = std::make_shared<outcome>();
  const Dispatch dispatch = m_dispatch;
  auto work = [dispatch, handler, params, result]() {
    try {
      dispatch(handler, params, result->results);
    } catch (const std::exception& e) {
      SKY_LOG(error) << "exception while handling " << handler << ": " << e.what();
      result->failed = true;
    } catch (...) {
      SKY_LOG(error) << "unknown exception while handling " << handler;
      result->failed = true;
    }
  };
  auto completion = [this, path, handler, result, &req, &rep, done]() {
    if (m_runner->closed()) {
      // Dropped unrun, or maybe cut short by the stop (which cancels the network first): its own
      // answer would tell the page a wrong reason.
      rep = StoppingReply();
    } else if (result->failed) {
      rep = reply::stock_reply(reply::internal_server_error);
    } else {
      Finish(path, handler, result->results, req, rep);
    }
    done();
  };
  if (!m_runner->post(work, completion)) {
    if (m_runner->closed()) {
      rep = StoppingReply();
    } else {
      SKY_LOG(warning) << "too many actions waiting; refused " << handler;
      rep = reply::stock_reply(reply::service_unavailable);
    }
    done();
  }
}

void request_handler::ServeFile(std::string path, const request& req, reply& rep) {
  if (path.size() < 2) path = "/index.html";
  if (path[0] != '/' || path.find("..") != std::string::npos) {
    rep = reply::stock_reply(reply::bad_request);
    return;
  }
  if (path.back() == '/') path += "index.html";

  std::string extension;
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > path.rfind('/')) extension = path.substr(dot + 1);

  if (base::StringUtility::EqualIgnoreCase(extension, "html")) {
    const std::string* header = req.FindHeader("Accept-Language");
    const std::string language = header ? base::StringUtility::ToLower(*header) : std::string();
    if (!GetDefaultLanguageFromHTMLHead(language, m_doc_root, path)) {
      GetDefaultLanguagePath(m_doc_root, path);
    }
  }

  const int fd = OpenInsideRoot(path);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    rep = reply::stock_reply(reply::not_found);
    return;
  }
  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd, &content[done], content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(done);
  rep = reply::content_reply(reply::ok, std::move(content), mime_types::extension_to_type(extension));
}

bool request_handler::GetDefaultLanguageFromHTMLHead(const std::string& language,
                                                     const std::string& doc_root, std::string& path) {
  if (language.empty()) {
    SKY_LOG(trace) << "GetDefaultLanguageFromHTMLHead: languageID is empty.";
    return false;
  }
  const std::string tag = FirstLanguageTag(language);
  SKY_LOG(trace) << "GetDefaultLanguageFromHTMLHead: languageID->" << base::LogText(tag);
  std::string primary = tag;
  std::string full;
  const std::size_t dash = tag.find('-');
  if (dash != std::string::npos && dash != 0) {
    primary = tag.substr(0, dash);
    full = tag;
  }
  if (!TryFolder(doc_root, path, full)) {
    if (primary == "nb" || primary == "nn") primary = "no";
    if (!TryFolder(doc_root, path, primary)) InsertFolder(path, "en");
  }
  SKY_LOG(trace) << "GetDefaultLanguageFromHTMLHead: currentPath->" << path;
  return true;
}

void request_handler::GetDefaultLanguagePath(const std::string& doc_root, std::string& path) {
  std::string language;
  std::string locale;
  if (!base::LanguageHelper::GetCurrentLanguage(language, locale) || language.empty()) {
    language = "en";
    locale = "en-us";
  }
  if (TryFolder(doc_root, path, CheckedTag(base::StringUtility::ToLower(locale)))) return;
  if (TryFolder(doc_root, path, CheckedTag(base::StringUtility::ToLower(language)))) return;
  InsertFolder(path, "en");
}

bool request_handler::url_decode(const std::string& in, std::string& out) {
  return DecodeFormValue(in, out);
}

void request_handler::uri_decode(const std::string& path, std::string& name) {
  name.clear();
  std::string p = path;
  const std::size_t question = p.find('?');
  if (question != std::string::npos && question != 0) p.erase(question);
  const std::size_t slash = p.find('/');
  const long s = slash == std::string::npos ? -1 : static_cast<long>(slash);
  if (static_cast<std::size_t>(s + 1) == p.size()) {
    name = kDefaultPage;
    return;
  }
  const std::size_t dot = p.find('.', static_cast<std::size_t>(std::max(s + 1, 1L)));
  if (dot != std::string::npos) {
    name = kDefaultPage;
    return;
  }
  if (s == -1) return;
  const int e = GetHandlerNameEnd(p, static_cast<int>(s + 1));
  if (e >= s + 1) name = p.substr(static_cast<std::size_t>(s + 1), static_cast<std::size_t>(e - s));
}

int request_handler::GetHandlerNameEnd(const std::string& text, int start) {
  if (start < 0 || static_cast<std::size_t>(start) >= text.size()) return 0;
  for (std::size_t i = static_cast<std::size_t>(start); i < text.size(); ++i) {
    if (request_parser::is_tspecial(static_cast<unsigned char>(text[i]))) {
      return static_cast<int>(i) - 1;
    }
  }
  return static_cast<int>(text.size()) - 1;
}

}  // namespace server
}  // namespace http
