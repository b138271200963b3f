#ifndef SKYRELAY_BASE_LANGUAGEHELPER_H
#define SKYRELAY_BASE_LANGUAGEHELPER_H

#include <string>

namespace base {

class LanguageHelper {
 public:
  // The user's language and locale from LC_ALL, else LC_MESSAGES, else LANG: "de_DE.UTF-8" gives
  // "de" and "de-DE". Without both a language and a country: "en" and "en-us". Always true.
  static bool GetCurrentLanguage(std::string& language, std::string& locale);
  // The same for one locale name such as "fr_FR.UTF-8@euro".
  static bool LanguageFromLocaleName(const std::string& name, std::string& language,
                                     std::string& locale);
};

}  // namespace base

#endif  // SKYRELAY_BASE_LANGUAGEHELPER_H
