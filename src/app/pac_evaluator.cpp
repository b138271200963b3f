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
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <pacparser.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The connector takes scripts of at most this size (its text answer bound).
const std::size_t kMaxScriptBytes = 4 * 1024 * 1024;

// One output line: control bytes become blanks, so a line stays a line.
void WriteLine(char kind, const char* text) {
  std::string line(1, kind);
  line += ' ';
  for (const char* c = text; *c != '\0'; ++c) {
    line += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) ? ' ' : *c;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int PrintError(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  WriteLine('E', text);
  return 0;
}

bool Limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

long Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return (errno != 0 || end == text || *end != '\0' || value <= 0) ? -1 : value;
}

// Started by root: becomes nobody (its own group, no supplementary groups), checked, since a failed
// step would leave root's rights. Always: no privilege can be gained by exec from here on.
bool GiveUpPrivileges() {
  if (::geteuid() == 0 || ::getuid() == 0) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* nobody = ::getpwnam("nobody")) {
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
    }
    if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      return false;
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid ||
        euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid || ::getgroups(0, nullptr) != 0 ||
        ::setuid(0) == 0) {
      return false;
    }
  }
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The connector starts this from a descriptor of its program file, 3, which it needs no more; the
  // process is named after that descriptor, so it takes its own name back.
  ::close(3);
  ::prctl(PR_SET_NAME, "skyrelay-pac", 0, 0, 0);
  if (argc != 5) {
    std::fprintf(stderr, "usage: skyrelay-pac CPU_SECONDS MEMORY_MIB URL HOST < script\n");
    return 2;
  }
  const long cpu_seconds = Number(argv[1]);
  const long memory_mib = Number(argv[2]);
  if (cpu_seconds < 0 || memory_mib < 0) {
    std::fprintf(stderr, "skyrelay-pac: the limits must be positive numbers\n");
    return 2;
  }
  // Past the soft CPU limit SIGXCPU ends the process, past the hard one SIGKILL; no core file.
  const rlim_t memory = static_cast<rlim_t>(memory_mib) << 20;
  if (!Limit(RLIMIT_CORE, 0, 0) ||
      !Limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 1) ||
      !Limit(RLIMIT_AS, memory, memory)) {
    WriteLine('E', "cannot limit the evaluator's resources");
    return 1;
  }
  if (!GiveUpPrivileges()) {
    WriteLine('E', "cannot give up the evaluator's privileges");
    return 1;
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
