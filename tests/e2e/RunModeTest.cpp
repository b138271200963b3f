// The run mode from the command line and the log level from its configured name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Master.h"

namespace {

TEST(RunModeTest, FirstArgumentChoosesTheMode) {
  const struct {
    std::vector<const char*> arguments;
    AiOProxyRunMode mode;
  } cases[] = {
      {{}, RUN_AS_USER},
      {{"-d"}, RUN_AS_DAEMON},
      {{"-daemon"}, RUN_AS_DAEMON},
      {{"-t"}, RUN_AS_TEST},
      {{"-test", "-d"}, RUN_AS_TEST},
      {{"-D"}, RUN_AS_USER},
      {{"--daemon"}, RUN_AS_USER},
      {{"-x", "-t"}, RUN_AS_USER},
      {{""}, RUN_AS_USER},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"skyrelay"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(GetRunMode(static_cast<int>(argv.size()), argv.data()), c.mode)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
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

}  // namespace
