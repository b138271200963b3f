/*
 * Checks how base::LogText and base::LogLine render text for a log line by comparing their output
 * with literal expected strings. LogText escapes control bytes, backslashes and bytes that are not
 * well-formed UTF-8, so outside text can never start a line of its own. It also cuts long text at
 * a byte limit and says how much was left out. LogLine escapes the same way but keeps backslashes
 * and length as they are.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/LogText.h"

namespace {

// Each case pairs raw text with what it must log as. In the second case the embedded newline
// becomes a backslash and an n, so the text after it, shaped like a log line's prefix, stays on
// the same line.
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
      {"\xe2\x82\xac \xf0\x9f\x96\xa8", "\xe2\x82\xac \xf0\x9f\x96\xa8"},
      // Not UTF-8: stray bytes, an overlong "/", a surrogate, past U+10FFFF, a sequence cut short.
      {"\xff\xfe\xc0\xaf", "\\xff\\xfe\\xc0\\xaf"},
      {"a\xed\xa0\x80" "b\xf4\x90\x80\x80", "a\\xed\\xa0\\x80b\\xf4\\x90\\x80\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      // C1 controls (NEL, CSI) as characters, and alone as bytes.
      {"\xc2\x85\xc2\x9b[31m\xc2\xa0", "\\u0085\\u009b[31m\xc2\xa0"},
      {"\x85\x9b", "\\x85\\x9b"},
      {"", ""},
  };
  // Streaming the expected text as the failure message makes a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(base::LogText(c.text), c.logged) << c.logged;
}

TEST(LogLine, EscapesLikeLogTextButKeepsBackslashesAndLength) {
  // An existing backslash-n stays as typed, where LogText would double the backslash. The real
  // newline, the stray byte and the C1 control are still escaped.
  EXPECT_EQ(base::LogLine("a\\nb\n\xff\xc2\x85\xc3\xbc"), "a\\nb\\n\\xff\\u0085\xc3\xbc");
  // A 10000-byte input comes back whole, so LogLine applies no length cut.
  EXPECT_EQ(base::LogLine(std::string(10000, 'z')), std::string(10000, 'z'));
}

TEST(LogText, LongTextIsCutAndSaysHowMuch) {
  // With a limit of 4, ten bytes keep four and report 10 - 4 = 6 more. At exactly the limit
  // nothing is cut and no note is added.
  EXPECT_EQ(base::LogText(std::string(10, 'x'), 4), "xxxx...(6 more bytes)");
  EXPECT_EQ(base::LogText(std::string(4, 'x'), 4), "xxxx");
  // With no limit given the cut is at 4096 bytes: 5000 - 4096 = 904, so the size is 4096 plus the
  // note's length.
  EXPECT_EQ(base::LogText(std::string(5000, 'y')).size(), 4096 + std::string("...(904 more bytes)").size());
  // Never inside a character.
  EXPECT_EQ(base::LogText("ab\xe2\x82\xac", 4), "ab...(3 more bytes)");
}

}  // namespace
