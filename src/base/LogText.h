#ifndef SKYRELAY_BASE_LOGTEXT_H
#define SKYRELAY_BASE_LOGTEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Text that comes from outside (the cloud, CUPS, the network, a file) as it may stand in one log
// line: a line break or another control byte cannot start a line of its own or hide what follows.
// Backslash becomes "\\", CR, LF and TAB become "\r", "\n", "\t", every other control byte and DEL
// becomes "\xHH"; bytes from 0x80 up (UTF-8) stay as they are. Past max_bytes of the input the rest
// is cut and "...(N more bytes)" says how much.
std::string LogText(std::string_view text, std::size_t max_bytes = 4096);

}  // namespace base

#endif  // SKYRELAY_BASE_LOGTEXT_H
