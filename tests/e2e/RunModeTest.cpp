// The command line, the log level from its configured name, and the ports and the journal's bound
// from config.xml.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Master.h"
#include "app/ProcessWiring.h"
#include "base/TempFolder.h"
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
      EXPECT_EQ(std::string(e.what()), "config.journal.max_entries in config.xml is not a positive number");
    }
  }
}

// The sign-in keeps its short limits when the process is wired (the user waits for it), and a stop
// cuts it short.
TEST(RunModeTest, WiringKeepsTheSignInsShortTimeOuts) {
  test_support::TempFolder folder;
  const std::string path = (folder / "config.xml").string();
  test_support::WriteFile(path, "<config><ca_file>/etc/wired-ca.pem</ca_file></config>");
  XmlConfig config(path);
  std::atomic<bool> cancel{false};
  WireProcess(config, &cancel);
  const base::CurlSettings signin = LoginGCP::GetInstance()->GetCurlSettings();
  EXPECT_EQ(signin.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(signin.transfer_timeout, std::chrono::seconds(30));
  EXPECT_EQ(signin.stall_timeout, std::chrono::seconds(15));
  EXPECT_EQ(signin.ca_file, "/etc/wired-ca.pem");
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

// The demo refuses a web user interface port that is not a plain number from 1 to 65535 itself,
// with one clear line, before it installs, builds or starts anything.
TEST(RunModeTest, DemoRefusesAPortThatIsNotAPlainNumber) {
  const char* source = std::getenv("SKYRELAY_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* port : {"81x", "0", "65536", "-1", " 80", "0x50", "99999999999999999999"}) {
    SCOPED_TRACE(port);
    ::setenv("SKYRELAY_DEMO_PORT", port, 1);
    const std::string command = std::string("bash '") + source + "/scripts/run' demo 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    ::unsetenv("SKYRELAY_DEMO_PORT");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(output, std::string("demo: SKYRELAY_DEMO_PORT=\"") + port +
                          "\" is not a port; give a plain number from 1 to 65535\n");
  }
}

}  // namespace
