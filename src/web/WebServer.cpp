/*
 * Keeps the configuration of the process-wide loopback web server and runs it on the calling
 * thread. RunWebServer checks the web root, then builds the server under m_lock, the same lock
 * StopWebServer takes, so a stop either finds the server or is seen before it is built. It then
 * reports the listening port and blocks in run. Every request reaches the delegate through
 * HandleRequest. Failures are logged and kept, under the lock, for GetLastError.
 */
#include "web/WebServer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/CurlSetup.h"
#include "base/FileSystemTool.h"
#include "base/Logger.h"
#include "web/print_admins.h"
#include "web/server.h"

namespace http {
namespace server {

WebServer::Delegate::~Delegate() = default;

// By default no handler blocks, so every request is handled on the serving thread.
bool WebServer::Delegate::MayBlock(const std::string& /*handler*/) const { return false; }

WebServer* WebServer::Instance() {
  static WebServer instance;
  return &instance;
}

WebServer::WebServer() = default;

WebServer::~WebServer() = default;

void WebServer::SetPort(const std::string& port) { m_port = port; }

void WebServer::SetWebRoot(const std::string& doc_root) { m_doc_root = doc_root; }

void WebServer::SetPortSetting(const std::string& setting) { m_port_setting = setting; }

void WebServer::SetAdminGroups(const std::vector<std::string>& groups) { m_admin_groups = groups; }

void WebServer::SetOnListening(
    std::function<void(boost::asio::io_context&, unsigned short)> on_listening) {
  m_on_listening = std::move(on_listening);
}

std::string WebServer::GetWebRootDirectory() {
  std::filesystem::path folder;
  // A non-zero return from GetExecutableFolder means the folder is unknown, which gives an empty
  // root.
  if (base::FileSystemTool::GetExecutableFolder(folder) != 0 || folder.empty()) return std::string();
  return (folder / "webroot").string();
}

bool WebServer::RunWebServer(Delegate* delegate) {
  m_delegate = delegate;
  // The lambda always yields false, so each failure path ends in a single "return fail(...)".
  auto fail = [this](const std::string& error) {
    SKY_LOG(error) << "exception: " << error;
    std::lock_guard<std::mutex> hold(m_lock);
    m_last_error = error;
    return false;
  };
  const std::string doc_root = m_doc_root.empty() ? GetWebRootDirectory() : m_doc_root;
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is treated the same
  // as a missing one.
  if (doc_root.empty() || !std::filesystem::is_directory(doc_root, ec)) {
    return fail("no web root at \"" + doc_root + "\"");
  }
  // Served without its pages, the connector would look alive and show nothing.
  if (::access(doc_root.c_str(), R_OK | X_OK) != 0) {
    return fail("the web root \"" + doc_root + "\" cannot be read: " + std::strerror(errno));
  }
  SKY_LOG(info) << "Initialize the web server from the working directory: " << doc_root;
  const print_admins admins(m_admin_groups);
  SKY_LOG(info) << "The web user interface serves " << admins.describe();
  server* running = nullptr;
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    m_last_error.clear();
    // A stop asked for before this point ends the run as a success without listening. Since
    // StopWebServer sets the flag under this same lock, no stop can slip in between this check and
    // the server being stored.
    if (m_stop_requested) return true;
    server_options options;
    options.admins = admins;
    // The delegate is captured by value; with a null delegate no action is treated as blocking.
    options.may_block = [delegate](const std::string& handler) {
      return delegate != nullptr && delegate->MayBlock(handler);
    };
    m_server.reset(new server(
        server::loopback_addresses(), m_port, doc_root,
        [this](const std::string& handler, const request_handler::Params& params,
               request_handler::Params& results) { HandleRequest(handler, params, results); },
        options));
    // Kept as a raw pointer so that later steps can use the server after the lock is released.
    running = m_server.get();
    // No download of this process may reach the page (it would answer as to an administrator).
    base::SetOwnWebPort(running->port());
    std::string held;
    for (const auto& end : running->endpoints()) {
      held += (held.empty() ? "" : " and ") +
              (end.address().is_v6() ? "[" + end.address().to_string() + "]" : end.address().to_string()) + ":" +
              std::to_string(end.port());
    }
    SKY_LOG(info) << "The web user interface listens on " << held;
  } catch (const listen_error& e) {
    // Only a port already in use gets the hint about finding the program that holds it.
    const bool taken = e.code() == boost::asio::error::address_in_use;
    return fail("the web user interface cannot listen on " + e.where() + " (" + m_port_setting +
                "): " + e.code().message() +
                (taken ? "; stop the program that holds the port (ss -ltnp shows it) or set another port there"
                       : std::string()));
  } catch (const std::exception& e) {
    return fail("the web user interface cannot listen on port " + m_port + " (" + m_port_setting + "): " +
                e.what());
  }
  try {
    // The callback runs before the first request is served; an exception from it or from run is
    // reported through fail, the same as a build failure.
    if (m_on_listening) m_on_listening(running->io_service(), running->port());
    running->run();
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string WebServer::GetLastError() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_last_error;
}

void WebServer::StopActions() {
  server* running = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Only the pointer is copied under the lock.
    running = m_server.get();
  }
  // Not under the lock: the running action may take a moment to return.
  if (running) running->stop_actions();
}

bool WebServer::StopWebServer() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stop_requested = true;
  // Before the server exists, only the flag is set, and RunWebServer checks it when it builds the
  // server.
  if (m_server) m_server->stop();
  return true;
}

void WebServer::HandleRequest(const std::string& handler,
                              const std::map<std::string, std::string>& params,
                              std::map<std::string, std::string>& results) {
  // With no delegate the results stay as the server passed them in.
  if (m_delegate) m_delegate->OnHandleRequest(handler, params, results);
}

}  // namespace server
}  // namespace http
