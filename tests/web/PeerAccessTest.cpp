#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/TempFolder.h"
#include "web/peer_user.h"
#include "web/print_admins.h"

namespace http {
namespace server {
namespace {

using boost::asio::ip::tcp;

const uid_t kDaemon = 1;

// A client in a process of its own, as the user daemon when the test runs as root: it connects to
// the endpoint, then holds the connection until Leave.
class OtherProcessClient {
 public:
  explicit OtherProcessClient(const tcp::endpoint& server) {
    if (::pipe(m_leave) != 0) return;
    sockaddr_storage address{};
    const socklen_t length = static_cast<socklen_t>(server.size());
    std::memcpy(&address, server.data(), length);
    m_pid = ::fork();
    if (m_pid != 0) {
      ::close(m_leave[0]);
      return;
    }
    // Plain system calls only: the server's threads may hold a lock (the allocator's) at the fork.
    ::close(m_leave[1]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kDaemon) != 0 || ::setuid(kDaemon) != 0)) {
      ::_exit(2);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(3);
    char byte;
    (void)::read(m_leave[0], &byte, 1);
    ::_exit(0);
  }
  // Ends the client process (its end of the connection is closed); true when it ran as meant.
  bool Leave() {
    ::close(m_leave[1]);
    int status = 0;
    return m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  uid_t uid() const { return ::geteuid() == 0 ? kDaemon : ::geteuid(); }

 private:
  pid_t m_pid = -1;
  int m_leave[2] = {-1, -1};
};

// The kernel names the user of the process at the other end, in both its tables, for IPv4 and IPv6;
// once that process has gone (its socket orphaned or in time-wait, which the kernel lists as root's)
// there is no one.
// A client whose IPv6 socket reaches the IPv4 address (::ffff:127.0.0.1, as dual-stack clients do) is
// found too, in the IPv6 table.
TEST(PeerUser, TheKernelNamesTheUserOfTheProcessAtTheOtherEnd) {
  struct {
    const char* listen;
    const char* connect;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"127.0.0.1", "::ffff:127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint listen(boost::asio::ip::make_address(c.listen), 0);
    acceptor.open(listen.protocol(), ec);
    if (!ec) acceptor.bind(listen, ec);
    if (ec) {
      std::printf("no %s on this machine: %s\n", c.listen, ec.message().c_str());
      continue;
    }
    acceptor.listen();
    OtherProcessClient client(
        tcp::endpoint(boost::asio::ip::make_address(c.connect), acceptor.local_endpoint().port()));
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    const tcp::endpoint local = accepted.local_endpoint();
    const tcp::endpoint remote = accepted.remote_endpoint();

    uid_t by_diag = 12345, by_table = 12345, either = 12345;
    EXPECT_EQ(LookupPeerUserByDiag(local, remote, by_diag), 1);
    EXPECT_EQ(by_diag, client.uid());
    EXPECT_TRUE(LookupPeerUserInProcTable(local, remote, by_table));
    EXPECT_EQ(by_table, client.uid());
    EXPECT_TRUE(LookupPeerUser(local, remote, either));
    EXPECT_EQ(either, client.uid());
    // This side's own socket is not the peer's: the ends swapped name this process.
    uid_t own = 12345;
    EXPECT_TRUE(LookupPeerUser(remote, local, own));
    EXPECT_EQ(own, ::geteuid());

    ASSERT_TRUE(client.Leave());
    uid_t gone = 12345;
    EXPECT_EQ(LookupPeerUserByDiag(local, remote, gone), 0);
    EXPECT_FALSE(LookupPeerUserInProcTable(local, remote, gone));
    EXPECT_FALSE(LookupPeerUser(local, remote, gone));
    EXPECT_EQ(gone, 12345u);
  }
}

// A group the user daemon belongs to only through the group list (not as its primary group), or ""
// when this machine has none.
std::string SupplementaryGroupOfDaemon() {
  std::string found;
  ::setgrent();
  while (const group* entry = ::getgrent()) {
    for (char** member = entry->gr_mem; *member != nullptr && found.empty(); ++member) {
      if (std::string(*member) == "daemon" && entry->gr_gid != kDaemon) found = entry->gr_name;
    }
  }
  ::endgrent();
  return found;
}

TEST(PrintAdmins, RootTheOwnUserAndMembersOfTheGroups) {
  if (::getpwuid(kDaemon) == nullptr || ::geteuid() == kDaemon) GTEST_SKIP() << "needs the user daemon (1)";
  struct Case {
    std::vector<std::string> groups;
    uid_t uid;
    bool allowed;
  } cases[] = {
      {{}, 0, true},
      {{}, ::geteuid(), true},
      {{}, kDaemon, false},
      {{"no-such-group"}, kDaemon, false},
      {{"lpadmin-not-daemons", "daemon"}, kDaemon, true},  // daemon's own primary group
      {{"daemon"}, 4242424, false},                        // an id without an account
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.groups.size()));
    EXPECT_EQ(print_admins(c.groups).allows(c.uid), c.allowed);
  }
  const std::string supplementary = SupplementaryGroupOfDaemon();
  if (!supplementary.empty()) {
    EXPECT_TRUE(print_admins({supplementary}).allows(kDaemon)) << supplementary;
  }

  const std::string who = print_admins({"lpadmin", "sys"}).describe();
  EXPECT_EQ(who.rfind("root", 0), 0u) << who;
  EXPECT_NE(who.find("members of the groups lpadmin, sys"), std::string::npos) << who;
}

TEST(PrintAdmins, GroupsFromTheSystemGroupLinesOfCups) {
  test_support::TempFolder dir("skyadm");
  struct Case {
    const char* text;
    std::vector<std::string> groups;
  } cases[] = {
      {"SystemGroup lpadmin\n", {"lpadmin"}},
      {"# SystemGroup wheel\nLogFile x\nsystemgroup sys root # the admins\nSystemGroup\tprint\n",
       {"sys", "root", "print"}},
      {"User lp\n", {"lpadmin"}},
      {"", {"lpadmin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::WriteFile(dir / "cups-files.conf", c.text);
    EXPECT_EQ(print_admins::cups_system_groups((dir / "cups-files.conf").string()), c.groups);
  }
  EXPECT_EQ(print_admins::cups_system_groups((dir / "missing.conf").string()),
            std::vector<std::string>{"lpadmin"});
}

}  // namespace
}  // namespace server
}  // namespace http
