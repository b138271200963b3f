// skyrelay-pac: evaluates one proxy auto-configuration script, in a process of its own so that a
// script that never ends or eats memory can be stopped without touching the connector.
//
//   skyrelay-pac CPU_SECONDS MEMORY_MIB URL HOST   (the script on standard input)
//
// Limits its own CPU time and address space first and gives up every privilege (started by root it
// becomes nobody, with no supplementary groups; in any case it can gain none by exec), all before it
// reads the script: a fault in the script engine runs with no rights. Then it writes "E text" lines
// for the evaluator's errors and at most one "A answer" line on standard output. Exit status 0 when
// it answered.
#include <unistd.h>

#include <pacparser.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/HelperChild.h"

namespace {

using base::helper::WriteLine;

// The connector takes scripts of at most this size (its text answer bound).
const std::size_t kMaxScriptBytes = 4 * 1024 * 1024;

int PrintError(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  WriteLine('E', text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!base::helper::Begin(argc, argv, "skyrelay-pac", 2, "skyrelay-pac CPU_SECONDS MEMORY_MIB URL HOST < script")) {
    return argc == 5 ? 1 : 2;
  }

  std::string script;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      WriteLine('E', "cannot read the script");
      return 1;
    }
    if (n == 0) break;
    script.append(buffer, static_cast<std::size_t>(n));
    if (script.size() > kMaxScriptBytes) {
      WriteLine('E', "the script is too large");
      return 1;
    }
  }
  if (script.find('\0') != std::string::npos) {
    WriteLine('E', "the script holds a zero byte");
    return 1;
  }

  pacparser_set_error_printer(PrintError);
  if (!pacparser_init()) return 1;
  int status = 1;
  if (pacparser_parse_pac_string(script.c_str())) {
    const char* answer = pacparser_find_proxy(argv[3], argv[4]);
    if (answer != nullptr) {
      WriteLine('A', answer);
      status = 0;
    }
  }
  pacparser_cleanup();
  std::fflush(stdout);
  return status;
}
