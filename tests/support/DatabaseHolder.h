#ifndef SKYRELAY_TESTS_SUPPORT_DATABASEHOLDER_H
#define SKYRELAY_TESTS_SUPPORT_DATABASEHOLDER_H

// Another process holding a SQLite database's write lock (BEGIN IMMEDIATE; others still read) until
// Release: python3's sqlite3, so that nothing of the test process's own SQLite is shared. As root it
// can run as the user nobody, for a database that a connector running as nobody must still open.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

class DatabaseHolder {
 public:
  DatabaseHolder() = default;
  DatabaseHolder(const DatabaseHolder&) = delete;
  DatabaseHolder& operator=(const DatabaseHolder&) = delete;
  ~DatabaseHolder() { Release(); }

  // True once the other process holds the lock.
  bool Hold(const std::string& file, bool as_nobody = false) {
    if (m_pid > 0) return true;
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return false;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return false;
    }
    static const char kScript[] =
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
        "db.execute('BEGIN IMMEDIATE')\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n"
        "db.execute('ROLLBACK')\n"
        "db.close()\n";
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
      if (as_nobody && ::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(126);
      }
      ::execlp("python3", "python3", "-c", kScript, file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    m_stdin = to_child[1];
    std::string said;
    char c;
    while (said.size() < 8) {
      const ssize_t n = ::read(from_child[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      said += c;
    }
    ::close(from_child[0]);
    if (m_pid < 0 || said != "held") {
      Release();
      return false;
    }
    return true;
  }

  // The other process lets go and ends.
  void Release() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
    if (m_pid > 0) {
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
};

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_SUPPORT_DATABASEHOLDER_H
