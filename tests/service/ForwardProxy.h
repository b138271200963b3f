#ifndef SKYRELAY_TESTS_SERVICE_FORWARDPROXY_H
#define SKYRELAY_TESTS_SERVICE_FORWARDPROXY_H

// A small forwarding web proxy on 127.0.0.1 for tests: CONNECT opens a tunnel (https), an
// absolute-form request ("POST http://host:port/path HTTP/1.1") is passed on in origin form. It
// forwards only to loopback addresses and keeps the first line of every request it was asked.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/TestHttpServer.h"

namespace test_support {

class ForwardProxy {
 public:
  ForwardProxy() {
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ForwardProxy() {
    listener_.Stop();
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
  }

  int port() const { return listener_.port(); }

  // First lines of the requests seen, e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1".
  std::vector<std::string> RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Accept() {
    for (int client; (client = listener_.Accept()) >= 0;) {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, client] { Serve(client); });
    }
  }

  // Host and port of "127.0.0.1:N" or "http://127.0.0.1:N/..."; only loopback targets are served.
  static int TargetPort(const std::string& target) {
    std::string rest = target;
    if (rest.compare(0, 7, "http://") == 0) rest = rest.substr(7);
    rest = rest.substr(0, rest.find('/'));
    if (rest.compare(0, 10, "127.0.0.1:") != 0) return -1;
    return std::atoi(rest.c_str() + 10);
  }

  void Serve(int client) {
    std::string head = ReadHead(client);
    if (head.find("\r\n\r\n") == std::string::npos) {
      ::close(client);
      return;
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    int port = TargetPort(target);
    int upstream = port > 0 ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    sockaddr_in addr = LoopbackAddress(port);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    if (method == "CONNECT") {
      SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      head.erase(0, head.find("\r\n\r\n") + 4);
    } else {
      std::string path = target.substr(target.find('/', 7));
      head.replace(0, line.size(), method + " " + path + line.substr(line.rfind(' ')));
    }
    if (!head.empty()) SendAll(upstream, head);
    Pump(client, upstream);
    ::close(upstream);
    ::close(client);
  }

  // Copies bytes both ways until one side closes.
  static void Pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || !SendAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace test_support

#endif  // SKYRELAY_TESTS_SERVICE_FORWARDPROXY_H
