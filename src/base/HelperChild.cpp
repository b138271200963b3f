#include "base/HelperChild.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {
namespace helper {

namespace {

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

void WriteLine(char kind, const char* text) {
  std::string line(1, kind);
  line += ' ';
  for (const char* c = text; *c != '\0'; ++c) {
    line += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) ? ' ' : *c;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

bool Begin(int argc, char** argv, const char* name, int arguments, const char* usage) {
  // The connector starts a helper from a descriptor of its program file, 3, which it needs no more;
  // the process is named after that descriptor, so it takes its own name back.
  ::close(3);
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
  if (argc != 3 + arguments) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return false;
  }
  const long cpu_seconds = Number(argv[1]);
  const long memory_mib = Number(argv[2]);
  if (cpu_seconds < 0 || memory_mib < 0) {
    std::fprintf(stderr, "%s: the limits must be positive numbers\n", name);
    return false;
  }
  // Past the soft CPU limit SIGXCPU ends the process, past the hard one SIGKILL; no core file.
  const rlim_t memory = static_cast<rlim_t>(memory_mib) << 20;
  if (!Limit(RLIMIT_CORE, 0, 0) ||
      !Limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 1) ||
      !Limit(RLIMIT_AS, memory, memory)) {
    WriteLine('E', "cannot limit the helper's resources");
    return false;
  }
  if (!GiveUpPrivileges()) {
    WriteLine('E', "cannot give up the helper's privileges");
    return false;
  }
  return true;
}

}  // namespace helper
}  // namespace base
