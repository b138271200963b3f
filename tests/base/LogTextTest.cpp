#include <string>

#include <gtest/gtest.h>

#include "base/LogText.h"

namespace {

TEST(LogText, NoOutsideTextStartsALineOfItsOwn) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"job-42", "job-42"},
      {"a\nerror [2026] : INJECTED", "a\\nerror [2026] : INJECTED"},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"esc\x1b[31mred\x7f", "esc\\x1b[31mred\\x7f"},
      {"back\\nslash", "back\\\\nslash"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LogText(c.text), c.logged) << c.logged;
}

TEST(LogText, LongTextIsCutAndSaysHowMuch) {
  EXPECT_EQ(base::LogText(std::string(10, 'x'), 4), "xxxx...(6 more bytes)");
  EXPECT_EQ(base::LogText(std::string(4, 'x'), 4), "xxxx");
  EXPECT_EQ(base::LogText(std::string(5000, 'y')).size(), 4096 + std::string("...(904 more bytes)").size());
}

}  // namespace
