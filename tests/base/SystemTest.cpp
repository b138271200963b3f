/*
 * Tests machine facts read through base::System, LanguageHelper and StringUtility. The MAC address
 * tests build a fake interface folder inside a TempFolder and pass its path to GetMacAddress. This
 * tests interface choice and parse failures without the real machine. One further test only checks
 * the text shape of this machine's address. The locale tests feed names and environment variables,
 * then compare the language and locale written back.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/LanguageHelper.h"
#include "base/LogCapture.h"
#include "base/StringUtility.h"
#include "base/System.h"
#include "base/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// A small copy of /sys/class/net: one folder per interface with type, ifindex, address and, for
// hardware, a device link.
class FakeNetClass : public ::testing::Test {
 protected:
  // type and ifindex are written as decimal lines, and a null address leaves the address file out.
  // The device link only has to exist, so it points back at the root.
  void Add(const std::string& name, int type, int index, const char* address, bool device) {
    const fs::path dir = m_root / name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "ifindex") << index << "\n";
    if (address != nullptr) std::ofstream(dir / "address") << address << "\n";
    if (device) fs::create_directory_symlink(m_root, dir / "device");
  }

  // Fails the test when GetMacAddress reports failure, and returns the six bytes in their dashed
  // lowercase form.
  std::string Mac() {
    unsigned char mac[6];
    EXPECT_TRUE(base::System::GetMacAddress(mac, m_root.string()));
    return base::System::FormatMacAddress(mac);
  }

  test_support::TempFolder m_scratch{"skynet"};
  const fs::path m_root = m_scratch.path();
};

// Only type 1 entries with a device link compete, and the lowest ifindex wins: eno1 (3) beats
// enp3s0 (5). Once eno1 is removed, enp3s0 is chosen, and its uppercase address comes back
// lowercased.
TEST_F(FakeNetClass, PicksTheLowestIndexedHardwareEthernet) {
  Add("lo", 772, 1, "00:00:00:00:00:00", false);
  Add("br0", 1, 2, "02:42:ac:11:00:01", false);  // virtual: no device
  Add("enp3s0", 1, 5, "AA:BB:CC:00:11:22", true);
  Add("eno1", 1, 3, "0a:1b:2c:3d:4e:5f", true);
  EXPECT_EQ(Mac(), "0a-1b-2c-3d-4e-5f");
  fs::remove_all(m_root / "eno1");
  EXPECT_EQ(Mac(), "aa-bb-cc-00-11-22");
}

// There are three fallbacks. With no type 1 interface that has a device, the result is all ones.
// An eligible interface whose address file is missing or unparsable gives all zeros. A root that
// cannot be listed gives all ones plus a warning naming the path.
TEST_F(FakeNetClass, NoEthernetGivesAllOnesAndNoAddressAllZeros) {
  Add("lo", 772, 1, "00:00:00:00:00:00", false);
  Add("wwan0", 519, 2, nullptr, true);
  EXPECT_EQ(Mac(), "ff-ff-ff-ff-ff-ff");

  Add("eth0", 1, 4, nullptr, true);
  EXPECT_EQ(Mac(), "00-00-00-00-00-00");
  std::ofstream(m_root / "eth0" / "address") << "garbage\n";
  EXPECT_EQ(Mac(), "00-00-00-00-00-00");

  test_support::LogCapture capture(base::warning);
  fs::remove_all(m_root);
  EXPECT_EQ(Mac(), "ff-ff-ff-ff-ff-ff");  // nothing to list
  EXPECT_NE(capture.Text().find("warning ["), std::string::npos);
  EXPECT_NE(capture.Text().find("Cannot list network interfaces in " + m_root.string()),
            std::string::npos)
      << capture.Text();
  // Puts the root folder back, so the fixture's folder exists again when the test ends.
  fs::create_directory(m_root);
}

TEST(MacAddress, TextFormOfThisMachine) {
  const std::string text = base::System::GetMacAddress();
  ASSERT_EQ(text.size(), 17u) << text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In a text of 17 characters the separators sit at 2, 5, 8, 11 and 14: every index with
    // remainder 2 modulo 3.
    if (i % 3 == 2) {
      EXPECT_EQ(c, '-') << text;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    }
  }
}

TEST(LanguageHelper, LocaleNames) {
  // A name counts only with both a language and a territory. It then yields the language and
  // language-territory, dropping any encoding and modifier. Anything else still returns true,
  // overwriting the "unset" values with en and en-us. That covers no territory, C, POSIX, empty,
  // or a bad shape.
  const struct {
    const char* name;
    const char* language;
    const char* locale;
  } cases[] = {
      {"de_DE.UTF-8", "de", "de-DE"},
      {"fr_FR", "fr", "fr-FR"},
      {"pt_BR.utf8@latin", "pt", "pt-BR"},
      {"sr_RS@latin", "sr", "sr-RS"},
      {"de", "en", "en-us"},
      {"de.UTF-8", "en", "en-us"},
      {"C", "en", "en-us"},
      {"POSIX", "en", "en-us"},
      {"C.UTF-8", "en", "en-us"},
      {"", "en", "en-us"},
      {"_DE", "en", "en-us"},
      {"../x_y", "en", "en-us"},
  };
  for (const auto& c : cases) {
    std::string language = "unset", locale = "unset";
    EXPECT_TRUE(base::LanguageHelper::LanguageFromLocaleName(c.name, language, locale));
    EXPECT_EQ(language, c.language) << c.name;
    EXPECT_EQ(locale, c.locale) << c.name;
  }
}

TEST(LanguageHelper, EnvironmentOrder) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* locale;
  } cases[] = {
      {"it_IT.UTF-8", "de_DE", "fr_FR", "it-IT"},
      {"", "de_DE", "fr_FR", "de-DE"},
      {nullptr, nullptr, "fr_FR", "fr-FR"},
      {nullptr, nullptr, nullptr, "en-us"},
  };
  // The variables are set or removed in the test process itself and are not restored afterwards.
  // LC_ALL wins when it is set and not empty, then LC_MESSAGES, then LANG. With none of them, the
  // result is en-us.
  for (const auto& c : cases) {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* values[] = {c.lc_all, c.lc_messages, c.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) ::setenv(names[i], values[i], 1);
      else ::unsetenv(names[i]);
    }
    std::string language, locale;
    EXPECT_TRUE(base::LanguageHelper::GetCurrentLanguage(language, locale));
    EXPECT_EQ(locale, c.locale);
  }
}

TEST(StringUtility, FoldsOnlyAsciiLetters) {
  // Bytes outside ASCII pass through unchanged and never fold to each other. Brackets and braces
  // differ by the same bit as letter case, yet they are not folded.
  EXPECT_EQ(base::StringUtility::ToLower("ABC xyz-09 \xC4\xD6"), "abc xyz-09 \xC4\xD6");
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"ABC", "abc", true},       {"Accept-Language", "accept-language", true},
      {"\xC4", "\xE4", false},    {"abc", "abcd", false},
      {"", "", true},             {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::StringUtility::EqualIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

}  // namespace
