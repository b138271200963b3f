#include <sstream>

#include <gtest/gtest.h>

#include "base/Logger.h"

TEST(SeverityLevel, PrintsNamesAndFallsBackToNumbers) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"}, {3, "warning"},
               {4, "error"}, {5, "critical"}, {7, "7"}, {-1, "-1"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    out << static_cast<base::severity_level>(c.value);
    EXPECT_EQ(out.str(), c.text) << c.value;
  }
}
