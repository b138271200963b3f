#ifndef SKYRELAY_TESTS_SERVICE_FORWARDPROXY_H
#define SKYRELAY_TESTS_SERVICE_FORWARDPROXY_H

// A small forwarding web proxy on 127.0.0.1 for tests: CONNECT opens a tunnel (https), an
// absolute-form request ("POST http://host:port/path HTTP/1.1") is passed on in origin form. It
// forwards only to loopback addresses and keeps the first line of every request it was asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class ForwardProxy {
 public:
  ForwardProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("forward proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ForwardProxy() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (std::thread& t : connections_) t.join();
  }

  int port() const { return port_; }

  // First lines of the requests seen, e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1".
  std::vector<std::string> RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  static bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Accept() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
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
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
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
    sockaddr_in addr = Loopback(port);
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

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace test_support

#endif  // SKYRELAY_TESTS_SERVICE_FORWARDPROXY_H
