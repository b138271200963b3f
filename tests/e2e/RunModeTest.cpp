// The command line, the log level from its configured name, and the ports and the journal's bound
// from config.xml.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "app/Master.h"
#include "app/ProcessWiring.h"
#include "base/TempFolder.h"
#include "base/TestHttpServer.h"
#include "service/ServiceProxy.h"
#include "settings/XmlConfig.h"
#include "web/LoginGCP.h"

namespace {

TEST(RunModeTest, CommandLine) {
  const struct {
    std::vector<const char*> arguments;
    CommandLine::Action action;
    AiOProxyRunMode mode;
  } cases[] = {
      {{}, CommandLine::RUN, RUN_AS_USER},
      {{"-d"}, CommandLine::RUN, RUN_AS_DAEMON},
      {{"-daemon"}, CommandLine::RUN, RUN_AS_DAEMON},
      {{"-t"}, CommandLine::RUN, RUN_AS_TEST},
      {{"-test"}, CommandLine::RUN, RUN_AS_TEST},
      {{"--help"}, CommandLine::SHOW_USAGE, RUN_AS_USER},
      {{"-h"}, CommandLine::SHOW_USAGE, RUN_AS_USER},
      {{"-help", "-t"}, CommandLine::SHOW_USAGE, RUN_AS_USER},
      {{"-t", "--help"}, CommandLine::SHOW_USAGE, RUN_AS_USER},
      {{"-x", "-d", "-h"}, CommandLine::SHOW_USAGE, RUN_AS_USER},
      {{"-D"}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{"--daemon"}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{"-x", "-t"}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{"-t", "-x"}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{"-test", "-d"}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{"-d", ""}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{"test"}, CommandLine::BAD_USAGE, RUN_AS_USER},
      {{""}, CommandLine::BAD_USAGE, RUN_AS_USER},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"skyrelay"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string name = c.arguments.empty() ? "(none)" : "";
    for (const char* argument : c.arguments) name += std::string(" ") + argument;
    EXPECT_EQ(line.action, c.action) << name;
    EXPECT_EQ(line.mode, c.mode) << name;
  }
}

TEST(RunModeTest, LogLevelNamesAreExact) {
  const struct {
    const char* name;
    base::severity_level level;
  } cases[] = {
      {"trace", base::trace},     {"debug", base::debug}, {"info", base::info},
      {"warning", base::warning}, {"error", base::error}, {"critical", base::critical},
      {"Info", base::error},      {"", base::error},      {"debug ", base::error},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLevelFromName(c.name), c.level) << c.name;
}

// A port that is not a plain number in range stops the start with the key's name, never wraps.
TEST(RunModeTest, PortsFromTheConfiguration) {
  const struct {
    const char* value;
    const char* web_port;  // nullptr: refused
    bool push_port_ok;
  } cases[] = {
      {"8000", "8000", true},  {" 8081 ", "8081", true}, {"0", "0", false},
      {"65535", "65535", true}, {"65536", nullptr, false}, {"81x", nullptr, false},
      {"-1", nullptr, false},  {"0x50", nullptr, false}, {"99999999999999999999", nullptr, false},
  };
  for (const auto& c : cases) {
    test_support::TempFolder folder;
    const std::string path = (folder / "config.xml").string();
    test_support::WriteFile(path, std::string("<config><webui><port>") + c.value +
                                      "</port></webui><xmpp><port>" + c.value +
                                      "</port></xmpp></config>");
    XmlConfig config(path);
    if (c.web_port) {
      EXPECT_EQ(WebUiPort(config), c.web_port) << c.value;
    } else {
      try {
        WebUiPort(config);
        ADD_FAILURE() << c.value << " was taken as a port";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("config.webui.port"), std::string::npos) << e.what();
      }
    }
    if (c.push_port_ok) {
      EXPECT_NO_THROW(MakeProxyOptions(config)) << c.value;
    } else {
      EXPECT_THROW(MakeProxyOptions(config), std::runtime_error) << c.value;
    }
  }
}

// The journal's bound is a plain positive number; anything else stops the start with the key's name.
TEST(RunModeTest, JournalBoundFromTheConfiguration) {
  const struct {
    const char* value;
    long bound;  // 0: refused
  } cases[] = {
      {"2000", 2000}, {" 12 ", 12}, {"1", 1}, {"2147483647", 2147483647}, {"0", 0},
      {"-5", 0},      {"12x", 0},   {"1e3", 0}, {"2147483648", 0},        {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    test_support::TempFolder folder;
    const std::string path = (folder / "config.xml").string();
    test_support::WriteFile(path, std::string("<config><journal><max_entries>") + c.value +
                                      "</max_entries></journal></config>");
    XmlConfig config(path);
    if (c.bound) {
      EXPECT_EQ(MakeProxyOptions(config).journal_max_entries, static_cast<size_t>(c.bound)) << c.value;
      continue;
    }
    try {
      MakeProxyOptions(config);
      ADD_FAILURE() << c.value << " was taken as the journal's bound";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "config.journal.max_entries in \"" + path + "\" is not a positive number: \"" + c.value + "\"");
    }
  }
}

// The sign-in keeps its short limits when the process is wired (the user waits for it), and a stop
// cuts it short.
TEST(RunModeTest, WiringKeepsTheSignInsShortTimeOuts) {
  test_support::TempFolder folder;
  const std::string path = (folder / "config.xml").string();
  const std::string ca_file = (folder / "wired-ca.pem").string();
  std::filesystem::copy_file(DEFAULT_CA_FILE, ca_file);
  test_support::WriteFile(path, "<config><ca_file>" + ca_file + "</ca_file></config>");
  XmlConfig config(path);
  std::atomic<bool> cancel{false};
  WireProcess(config, &cancel);
  const base::CurlSettings signin = LoginGCP::GetInstance()->GetCurlSettings();
  EXPECT_EQ(signin.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(signin.transfer_timeout, std::chrono::seconds(30));
  EXPECT_EQ(signin.stall_timeout, std::chrono::seconds(15));
  EXPECT_EQ(signin.ca_file, ca_file);
  EXPECT_EQ(signin.cancel, &cancel);
}

// Every request to the cloud has the time limit and lowest rate of config.xml (defaults: 30 s, and
// 1024 bytes a second over 15 s), the sign-in and the proxy script's download no looser; kept
// connections may idle 60 s by default.
TEST(RunModeTest, RequestBoundsFromTheConfiguration) {
  const struct {
    const char* xml;  // inside <network>
    long time_limit, min_rate, window;  // 0: refused
  } cases[] = {
      {"", 30, 1024, 15},
      {"<time_limit_seconds>5</time_limit_seconds><min_rate_bytes>10</min_rate_bytes>"
       "<min_rate_seconds>2</min_rate_seconds>",
       5, 10, 2},
      {"<time_limit_seconds>0</time_limit_seconds>", 0, 0, 0},
      {"<min_rate_bytes>-1</min_rate_bytes>", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    test_support::TempFolder folder;
    const std::string path = (folder / "config.xml").string();
    test_support::WriteFile(path, std::string("<config><network>") + c.xml + "</network></config>");
    XmlConfig config(path);
    std::atomic<bool> cancel{false};
    if (c.time_limit == 0) {
      EXPECT_THROW(WireProcess(config, &cancel), std::runtime_error);
      continue;
    }
    WireProcess(config, &cancel);
    const base::CurlSettings curl = ServiceProxy::GetInstance().GetOptions().curl;
    EXPECT_EQ(curl.transfer_timeout, std::chrono::seconds(c.time_limit));
    EXPECT_EQ(curl.min_rate, c.min_rate);
    EXPECT_EQ(curl.stall_timeout, std::chrono::seconds(c.window));
    EXPECT_EQ(curl.keep_alive_idle, std::chrono::seconds(60));
    const base::CurlSettings signin = LoginGCP::GetInstance()->GetCurlSettings();
    EXPECT_LE(signin.transfer_timeout, curl.transfer_timeout);
    EXPECT_LE(signin.stall_timeout, curl.stall_timeout);
    EXPECT_EQ(signin.min_rate, c.min_rate);
  }
}

// Every bound in config.xml is read whole or refused, with the key and the value as written: never
// the number its first digits make, nor a wrapped or negative one.
TEST(RunModeTest, EveryBoundIsReadWholeOrRefused) {
  const char* const keys[] = {
      KEY_MAX_DOCUMENT_MIB,    KEY_FREE_SPACE_RESERVE_MIB, KEY_DOWNLOAD_TIME_LIMIT,
      KEY_DOWNLOAD_MIN_RATE,   KEY_DOWNLOAD_MIN_RATE_WINDOW, KEY_REQUEST_TIME_LIMIT,
      KEY_REQUEST_MIN_RATE,    KEY_REQUEST_MIN_RATE_WINDOW,
  };
  const char* const refused[] = {"60x", "1.5", "  ", "-5", "+5", "0", "0x10", "1e3", "2147483648",
                                 "99999999999999999999"};
  for (const char* key : keys) {
    for (const char* value : refused) {
      SCOPED_TRACE(std::string(key) + " = \"" + value + "\"");
      test_support::TempFolder folder;
      const std::string path = (folder / "config.xml").string();
      boost::property_tree::ptree tree;
      tree.put(key, value);
      boost::property_tree::write_xml(path, tree);
      XmlConfig spoiled(path);
      std::atomic<bool> cancel{false};
      try {
        WireProcess(spoiled, &cancel);
        ADD_FAILURE() << "taken";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(key) + " in \"" + path + "\" is not a positive number: \"" + value + "\"");
      }
    }
  }
}

// The CA file is checked at start: one that cannot be read, or that holds no certificate, would make
// every request fail as if the network were down.
TEST(RunModeTest, CaFileThatCannotServeIsRefused) {
  test_support::TempFolder folder;
  test_support::WriteFile(folder / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  test_support::WriteFile(folder / "empty.pem", "");
  std::filesystem::create_directory(folder / "certs");
  const struct {
    std::string ca_file;
    const char* why;  // nullptr: taken
  } cases[] = {
      {DEFAULT_CA_FILE, nullptr},
      {(folder / "missing.pem").string(), "cannot be read: No such file or directory"},
      {(folder / "certs").string(), "is not a file"},
      {(folder / "junk.pem").string(), "holds no CA certificate (a PEM bundle is expected)"},
      {(folder / "empty.pem").string(), "holds no CA certificate (a PEM bundle is expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file);
    const std::string path = (folder / "config.xml").string();
    test_support::WriteFile(path, "<config><ca_file>" + c.ca_file + "</ca_file></config>");
    XmlConfig config(path);
    std::atomic<bool> cancel{false};
    if (!c.why) {
      EXPECT_NO_THROW(WireProcess(config, &cancel));
      continue;
    }
    try {
      WireProcess(config, &cancel);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "config.ca_file \"" + c.ca_file + "\" in \"" + path + "\" " + c.why);
    }
  }
}

struct DemoRun {
  int status = -1;
  std::string output;
};

// bash scripts/run demo with one variable set, standard error included in the output.
DemoRun RunDemo(const char* variable, const std::string& value) {
  const char* source = std::getenv("SKYRELAY_SOURCE_DIR");
  DemoRun run;
  if (source == nullptr) return run;
  ::setenv(variable, value.c_str(), 1);
  const std::string command = std::string("bash '") + source + "/scripts/run' demo 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  ::unsetenv(variable);
  return run;
}

// The demo refuses a web user interface port that is not a plain number from 1 to 65535 (a leading
// zero and an empty value included), and a log level it does not know, itself, with one clear line,
// before it installs, builds or starts anything.
TEST(RunModeTest, DemoRefusesAPortThatIsNotAPlainNumber) {
  ASSERT_NE(std::getenv("SKYRELAY_SOURCE_DIR"), nullptr);
  for (const char* port : {"81x", "0", "65536", "-1", " 80", "0x50", "99999999999999999999", "08080", ""}) {
    SCOPED_TRACE(port);
    const DemoRun run = RunDemo("SKYRELAY_DEMO_PORT", port);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, std::string("demo: SKYRELAY_DEMO_PORT=\"") + port +
                              "\" is not a port; give a plain number from 1 to 65535\n");
  }
  const DemoRun run = RunDemo("SKYRELAY_DEMO_LOG_LEVEL", "verbose");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "demo: SKYRELAY_DEMO_LOG_LEVEL=\"verbose\" is not a log level; give trace, debug, info, "
                        "warning, error or critical\n");
}

// A web UI port that another program holds, on either loopback address, ends the demo before its
// banner and before anything starts, naming the variable that moves it.
TEST(RunModeTest, DemoNamesItsPortVariableWhenThePortIsTaken) {
  ASSERT_NE(std::getenv("SKYRELAY_SOURCE_DIR"), nullptr);
  if (::geteuid() != 0) GTEST_SKIP() << "the demo runs as root only";
  {
    test_support::LoopbackListener taken;
    const std::string port = std::to_string(taken.port());
    const DemoRun run = RunDemo("SKYRELAY_DEMO_PORT", port);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("demo: the web UI port " + port + " on 127.0.0.1 is taken (Address already in use); "
                              "choose another with SKYRELAY_DEMO_PORT=N bash scripts/run\n"),
              std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Skyrelay demo"), std::string::npos) << run.output;
  }
  // The same on [::1] alone, where the machine has IPv6.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof(address);
  const int v6only = 1;
  if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    std::cout << "no IPv6 loopback here: the [::1] case is not run" << std::endl;
    return;
  }
  const std::string port = std::to_string(ntohs(address.sin6_port));
  const DemoRun run = RunDemo("SKYRELAY_DEMO_PORT", port);
  ::close(fd);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("demo: the web UI port " + port + " on [::1] is taken (Address already in use)"),
            std::string::npos) << run.output;
}

}  // namespace
