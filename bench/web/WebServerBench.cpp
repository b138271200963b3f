// Static page throughput of the loopback web server against nginx (one worker, no keep-alive), both
// serving the same file to wrk in the same run. Prints RATIO lines (reference cost / our cost), then
// the raw figures.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/Logger.h"
#include "base/TempFolder.h"
#include "base/TestHttpServer.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;

// One wrk run's parsed figures; a figure that wrk's output does not show stays at zero, and raw
// keeps the whole output so a failed parse can be printed.
struct Figures {
  double requests_per_second = 0;
  double p99_ms = 0;
  std::string raw;
};

// Returns everything the shell command wrote to its standard output, or an empty string when popen
// fails; the wrk command adds 2>&1, so its errors land here too.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Brings wrk's latency to milliseconds: "us" is divided by 1000, "s" multiplied by 1000, and any
// other suffix such as "ms" is kept as is, so 850 us gives 0.85.
double ToMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

// Connection: close sends one request per connection, which matches nginx's keepalive_timeout 0
// below.
Figures Wrk(unsigned short port, int seconds) {
  Figures f;
  f.raw = Run("wrk -t2 -c16 -d" + std::to_string(seconds) +
              "s --latency -H 'Connection: close' -H 'Accept-Language: en' http://127.0.0.1:" +
              std::to_string(port) + "/index.html 2>&1");
  // "Requests/sec:  12345.67" and, in the latency distribution, "99%    3.21ms".
  const std::size_t rps = f.raw.find("Requests/sec:");
  // 13 is the length of "Requests/sec:"; atof skips the spaces after it, so "Requests/sec:
  // 12345.67" gives 12345.67.
  if (rps != std::string::npos) f.requests_per_second = std::atof(f.raw.c_str() + rps + 13);
  const std::size_t p99 = f.raw.find(" 99% ");
  if (p99 != std::string::npos) {
    char* unit = nullptr;
    // Five characters skip " 99% ", and strtod leaves unit on the first character after the
    // number.
    const double value = std::strtod(f.raw.c_str() + p99 + 5, &unit);
    std::string suffix;
    while (unit && std::isalpha(static_cast<unsigned char>(*unit))) suffix.push_back(*unit++);
    f.p99_ms = ToMs(value, suffix);
  }
  return f;
}

// True when a TCP connection to the loopback port succeeds, which is how nginx's readiness is
// polled.
bool Accepts(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// With daemon off, the forked child becomes nginx's master itself, so the returned pid is the one
// that kill and waitpid must reach; /index.html maps to root/en/index.html.
pid_t StartNginx(const std::string& dir, unsigned short port) {
  const std::string conf = dir + "/nginx.conf";
  std::ofstream(conf) << "worker_processes 1;\n"
                         "daemon off;\n"
                         "pid " << dir << "/nginx.pid;\n"
                         "error_log " << dir << "/error.log;\n"
                         "events { worker_connections 1024; }\n"
                         "http {\n"
                         "  access_log off;\n"
                         "  keepalive_timeout 0;\n"
                         "  default_type text/html;\n"
                         "  client_body_temp_path " << dir << "/tmp;\n"
                         "  server {\n"
                         "    listen 127.0.0.1:" << port << ";\n"
                         "    root " << dir << "/root/en;\n"
                         "  }\n"
                         "}\n";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit keeps the child from running the rest of main with the
    // parent's objects.
    _exit(127);
  }
  // A failed fork gives -1, which stop_servers skips through its nginx > 0 test.
  return pid;
}

}  // namespace

int main() {
  const test_support::TempFolder folder("skyweb-bench");
  const std::string dir = folder.path().string();
  chmod(dir.c_str(), 0755);  // nginx's worker may run as another user
  fs::create_directories(dir + "/root/en");
  fs::create_directories(dir + "/tmp");
  std::string page = "<!DOCTYPE html><html><head><title>Tavex Cloud Print</title></head><body>";
  while (page.size() < 2048) page += "<p>Sign in to turn on cloud printing for this computer's printers.</p>";
  page += "</body></html>\n";
  std::ofstream(dir + "/root/en/index.html") << page;
  // As in the connector by default: only errors are logged.
  base::Logger::Initialize(dir + "/logs", base::error);

  // Port "0" has the system pick a free port, read back later through ours.port().
  http::server::server ours("127.0.0.1", "0", dir + "/root",
                            [](const std::string&, const http::server::request_handler::Params&,
                               http::server::request_handler::Params&) {});
  // run blocks, so it gets its own thread, ended by stop() and then join in stop_servers.
  std::thread serving([&ours]() { ours.run(); });

  const unsigned short nginx_port = static_cast<unsigned short>(test_support::FreeLoopbackPort());
  const pid_t nginx = StartNginx(dir, nginx_port);
  // At most 200 tries 25 ms apart, about 5 seconds; a nginx that failed to exec never accepts, and
  // the check below then ends the run.
  for (int i = 0; i < 200 && !Accepts(nginx_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // nginx start-up, outside any test
  }
  // Both servers end before the folder they serve goes, on every way out.
  auto stop_servers = [&]() {
    if (nginx > 0) {
      kill(nginx, SIGTERM);
      waitpid(nginx, nullptr, 0);
    }
    ours.stop();
    serving.join();
  };
  if (!Accepts(nginx_port)) {
    std::cerr << "nginx did not start\n";
    stop_servers();
    return 1;
  }

  // Warm-up, then alternate rounds; the best round of each counts.
  Wrk(ours.port(), 1);
  Wrk(nginx_port, 1);
  Figures best_ours, best_nginx;
  // Alternating rounds spread any drift in the machine over both servers; the best round is chosen
  // by requests per second, and its p99 comes with it.
  for (int round = 0; round < 3; ++round) {
    Figures a = Wrk(ours.port(), 3);
    Figures b = Wrk(nginx_port, 3);
    if (a.requests_per_second > best_ours.requests_per_second) best_ours = a;
    if (b.requests_per_second > best_nginx.requests_per_second) best_nginx = b;
  }

  stop_servers();

  if (best_ours.requests_per_second <= 0 || best_nginx.requests_per_second <= 0 || best_ours.p99_ms <= 0) {
    std::cerr << "wrk gave no figures\n" << best_ours.raw << best_nginx.raw;
    return 1;
  }
  // Both ratios are above 1 when ours does better: for example, a nginx p99 of 2.0 ms against ours
  // at 4.0 ms gives 0.5.
  std::printf("RATIO static_page_requests_per_second %.3f\n",
              best_ours.requests_per_second / best_nginx.requests_per_second);
  std::printf("RATIO static_page_p99_latency %.3f\n", best_nginx.p99_ms / best_ours.p99_ms);
  std::printf("skyrelay: %.0f requests/s, p99 %.3f ms\n", best_ours.requests_per_second, best_ours.p99_ms);
  std::printf("nginx (1 worker, no keep-alive): %.0f requests/s, p99 %.3f ms\n",
              best_nginx.requests_per_second, best_nginx.p99_ms);
  std::printf("(wrk -t2 -c16 -d3s, Connection: close, %zu-byte page, best of 3 alternating rounds)\n", page.size());
  return 0;
}
