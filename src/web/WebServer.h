#ifndef SKYRELAY_WEB_WEBSERVER_H
#define SKYRELAY_WEB_WEBSERVER_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace http {
namespace server {

class server;

// The process's loopback web server: runs the HTTP server on the calling thread and hands every
// request to the one delegate.
class WebServer {
 public:
  class Delegate {
   public:
    virtual ~Delegate();
    // Called once for every request that gets past the checks, files included ("defaultPage"), on
    // the thread inside RunWebServer. An action answers with results["content"] (JSON).
    virtual void OnHandleRequest(const std::string& handler,
                                 const std::map<std::string, std::string>& params,
                                 std::map<std::string, std::string>& results) = 0;
    // True for an action that may block (on the network or on another thread): it is handed to
    // OnHandleRequest on the server's action thread, so that pages and status queries are answered
    // meanwhile. Such actions run one at a time.
    virtual bool MayBlock(const std::string& handler) const;
  };

  // The process-wide instance, made on the first call.
  static WebServer* Instance();

  WebServer();
  virtual ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The port to listen on (config "config.webui.port"; default "8000", "0" picks a free one) and the
  // web root (default GetWebRootDirectory()). Set before RunWebServer.
  void SetPort(const std::string& port);
  // Where the port is set, named when it cannot be listened on: "config.webui.port in /path/config.xml".
  void SetPortSetting(const std::string& setting);
  void SetWebRoot(const std::string& doc_root);
  // The groups whose members may use the pages and actions besides root and this process's user.
  // Set before RunWebServer.
  void SetAdminGroups(const std::vector<std::string>& groups);
  // Called on the serving thread once the server listens, before the first request: the I/O service
  // (for signal handling between requests) and the port.
  void SetOnListening(std::function<void(boost::asio::io_context&, unsigned short)> on_listening);

  // Serves on both loopback addresses (127.0.0.1 and [::1] where the host has IPv6) on the calling
  // thread until StopWebServer. False when the server cannot be built (no web root, port in use on
  // either address) or fails; the error is logged and kept for GetLastError.
  bool RunWebServer(Delegate* delegate);
  // Why the last RunWebServer returned false, for the user ("" otherwise).
  std::string GetLastError() const;
  // Refuses further blocking actions and waits until the running one has returned. Any thread but
  // the action thread.
  void StopActions();
  // Makes a running RunWebServer return, from any thread; a stop asked for before RunWebServer makes
  // it return at once. Always true.
  bool StopWebServer();

  void HandleRequest(const std::string& handler, const std::map<std::string, std::string>& params,
                     std::map<std::string, std::string>& results);

  // The web root beside the executable: its folder + "/webroot"; empty when that folder is unknown.
  static std::string GetWebRootDirectory();

 private:
  Delegate* m_delegate = nullptr;
  std::unique_ptr<server> m_server;
  mutable std::mutex m_lock;  // guards m_server's creation against StopWebServer, and m_stop_requested
  bool m_stop_requested = false;
  std::string m_port = "8000";
  std::string m_port_setting = "config.webui.port";
  std::string m_doc_root;
  std::vector<std::string> m_admin_groups;
  std::function<void(boost::asio::io_context&, unsigned short)> m_on_listening;
  std::string m_last_error;  // guarded by m_lock
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_WEBSERVER_H
