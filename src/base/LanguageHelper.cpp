/*
 * Maps a POSIX locale name, taken from the first non-empty of three environment variables, to a
 * language code and a hyphenated locale, with English as the fallback.
 */
#include "base/LanguageHelper.h"

#include <cstdlib>

namespace base {

namespace {

const std::size_t kMaxCodeLength = 31;

// Codes go into folder names and headers: ASCII letters and digits only.
bool IsCode(const std::string& code) {
  if (code.empty() || code.size() > kMaxCodeLength) return false;
  for (char c : code) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

bool LanguageHelper::LanguageFromLocaleName(const std::string& name, std::string& language,
                                            std::string& locale) {
  // Drops the codeset and modifier: "fr_FR.UTF-8@euro" leaves "fr_FR". When neither is present,
  // npos keeps the whole name.
  const std::string bare = name.substr(0, name.find_first_of(".@"));
  const std::size_t underscore = bare.find('_');
  if (underscore != std::string::npos) {
    const std::string lang = bare.substr(0, underscore);
    const std::string country = bare.substr(underscore + 1);
    // Both halves must pass IsCode, so "C", "POSIX" or "de_" fall through to the default.
    if (IsCode(lang) && IsCode(country)) {
      language = lang;
      locale = lang + "-" + country;
      return true;
    }
  }
  language = "en";
  locale = "en-us";
  return true;
}

bool LanguageHelper::GetCurrentLanguage(std::string& language, std::string& locale) {
  const char* name = nullptr;
  // An empty value counts as unset, and the next variable is tried.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  return LanguageFromLocaleName(name ? name : "", language, locale);
}

}  // namespace base
