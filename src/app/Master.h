#ifndef SKYRELAY_APP_MASTER_H
#define SKYRELAY_APP_MASTER_H

#include <string>

#include "base/Logger.h"

// How the process runs, chosen by its first argument.
enum AiOProxyRunMode {
  RUN_AS_DAEMON = 0,  // "-d" or "-daemon": the system-wide daemon
  RUN_AS_USER = 1,    // no argument: opens the web user interface in the browser and exits
  RUN_AS_TEST = 2,    // "-t" or "-test": the connector under the current user
};

// What the command line asks for: a run mode, the usage text (--help), or the usage text because
// the command line is wrong.
struct CommandLine {
  enum Action { RUN = 0, SHOW_USAGE = 1, BAD_USAGE = 2 };
  Action action = RUN;
  AiOProxyRunMode mode = RUN_AS_USER;
  std::string bad_argument;  // the first argument not taken (BAD_USAGE)
};

// "-h"/"-help"/"--help" anywhere: the usage. Else no argument: user mode; "-d"/"-daemon" or
// "-t"/"-test" (exact) alone: that mode; anything else, a second argument included, is a bad usage.
CommandLine ParseCommandLine(int argc, const char* const* argv);
const char* UsageText();

// "trace" .. "critical" (exact, with case) give their level; any other name gives error.
base::severity_level LogLevelFromName(const std::string& name);

// Logging (folder by mode, level from config.xml) and the TLS library; nothing in user mode. Throws
// with the reason when config.xml cannot be read, the log cannot be set up, or the folders of the
// preferences and the job journal cannot be made or written.
void InitializeEnvironment(AiOProxyRunMode mode);
// Writes the closing banner.
void CleanupEnvironment();

int RunAsDaemon();
int RunAsTest();
// Starts xdg-open on the web user interface's address (no shell; the port from config.xml, read and
// refused as the other modes read it: throws with the same reason) and waits up to 5 s for it: 0 when
// it opened the page or still runs; 1, with what xdg-open said, the address and why on standard
// error, when it cannot be run or fails, or when config.xml lets the connector pick its port ("0").
int RunAsUser();

// SIGTERM and SIGINT: records the signal for the main thread, which then stops the connector between
// requests.
void Signal_Handler(int signal_number);

// The whole process: the run mode's work inside one handler of every exception. 0; 1 after an
// exception or when the web user interface cannot be served (the reason on standard error); 2 for a
// bad command line.
int RunMain(int argc, const char* const* argv);

#endif  // SKYRELAY_APP_MASTER_H
