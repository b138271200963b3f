#ifndef SKYRELAY_BASE_LOGTEXT_H
#define SKYRELAY_BASE_LOGTEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Text that comes from outside (the cloud, CUPS, the network, a file) as it may stand in one log
// line: a line break or another control byte cannot start a line of its own or hide what follows,
// and the log stays valid UTF-8. Backslash becomes "\\", CR, LF and TAB become "\r", "\n", "\t",
// every other control byte and DEL becomes "\xHH", a C1 control (U+0080 to U+009F) "\u00HH", and
// every byte that is not part of well-formed UTF-8 "\xHH"; other UTF-8 stays as it is. Past
// max_bytes of the input the rest is cut (never inside a character) and "...(N more bytes)" says
// how much.
std::string LogText(std::string_view text, std::size_t max_bytes = 4096);

// The last pass over every line the log file gets: the same escapes as LogText but for backslash
// (text that went through LogText keeps its escapes as they are) and without a cut.
std::string LogLine(std::string_view line);

}  // namespace base

#endif  // SKYRELAY_BASE_LOGTEXT_H
