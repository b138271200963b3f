/*
 * Tests FileSystemTool and CPathHelper against a real scratch folder. FolderPath maps each Folder
 * to a path through an injected environment lookup, and EnsureFolder creates folders without
 * replacing what is in the way. Also covered are per-user folders from the XDG variables, private
 * temporary files, removal of temporary folders left by dead processes, and the owner and mode
 * rule of FolderDistrust. Tests that change TMPDIR or the XDG variables set them in the real
 * environment and unset them at the end. The temporary-file tests fork children, whose exit or
 * kill shows what happens to a process's temporary folder.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/CPathHelper.h"
#include "base/FileSystemTool.h"
#include "base/TempFolder.h"

namespace fs = std::filesystem;
using base::FileSystemTool;
using test_support::FileMode;
using test_support::WriteFile;

namespace {

// Each test gets a fresh scratch folder; m_root can use m_scratch because members initialise in
// declaration order.
class TempFolderTest : public ::testing::Test {
 protected:
  test_support::TempFolder m_scratch{"skyfs"};
  const fs::path m_root = m_scratch.path();
};

// FolderPath takes a plain function pointer for the environment lookup, and such a pointer cannot
// capture, so the current case's map is reached through this global. It is set before each call
// and cleared after the loop.
const std::map<std::string, std::string>* g_env = nullptr;

const char* FakeEnv(const char* name) {
  const auto it = g_env->find(name);
  // An absent name answers nullptr, as getenv does for an unset variable.
  return it == g_env->end() ? nullptr : it->second.c_str();
}

TEST(FolderPath, MapsDaemonAndUserFolders) {
  using Folder = FileSystemTool::Folder;
  const struct {
    Folder folder;
    std::map<std::string, std::string> env;
    const char* path;
  } cases[] = {
      {Folder::kLog, {{"HOME", "/home/u"}}, "/var/log/tavex-cloud-print"},
      {Folder::kData, {}, "/var/lib/tavex-cloud-print"},
      {Folder::kLogPerUser, {{"HOME", "/home/u"}}, "/home/u/.local/state/tavex-cloud-print"},
      {Folder::kDataPerUser, {{"HOME", "/home/u/"}}, "/home/u/.config/tavex-cloud-print"},
      {Folder::kLogPerUser, {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/x/state"}},
       "/x/state/tavex-cloud-print"},
      {Folder::kDataPerUser, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/../cfg"}},
       "/cfg/tavex-cloud-print"},
      // A relative XDG value is ignored; without HOME there is no per-user folder.
      {Folder::kDataPerUser, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}},
       "/home/u/.config/tavex-cloud-print"},
      {Folder::kLogPerUser, {{"HOME", ""}}, ""},
      {Folder::kDataPerUser, {}, ""},
  };
  // The cases show that a trailing slash in HOME and a ".." in an XDG value are normalised away,
  // and that an empty or missing HOME gives an empty path.
  for (const auto& c : cases) {
    g_env = &c.env;
    EXPECT_EQ(FileSystemTool::FolderPath(c.folder, &FakeEnv), fs::path(c.path)) << c.path;
  }
  g_env = nullptr;
}

TEST_F(TempFolderTest, EnsureFolderCreatesButNeverReplaces) {
  const fs::path nested = m_root / "a" / "b" / "tavex-cloud-print";
  EXPECT_EQ(FileSystemTool::EnsureFolder(nested, 0700), 0);
  EXPECT_EQ(FileMode(nested), 0700u);
  EXPECT_EQ(FileSystemTool::EnsureFolder(nested, 0700), 0);  // already there

  fs::create_directory(m_root / "real");
  fs::create_symlink(m_root / "real", m_root / "linked");
  EXPECT_EQ(FileSystemTool::EnsureFolder(m_root / "linked", 0700), 0);

  std::ofstream(m_root / "file") << "keep me";
  fs::create_symlink(m_root / "missing", m_root / "dangling");
  for (const char* name : {"file", "dangling"}) {
    // A regular file and a dangling link both fail, and the checks below show neither was replaced
    // or removed.
    EXPECT_EQ(FileSystemTool::EnsureFolder(m_root / name, 0700), FileSystemTool::kFolderFailed);
  }
  EXPECT_TRUE(fs::is_regular_file(m_root / "file"));
  EXPECT_TRUE(fs::is_symlink(m_root / "dangling"));
}

TEST_F(TempFolderTest, PerUserFoldersFollowTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
  fs::path data("untouched"), log("untouched");
  EXPECT_EQ(FileSystemTool::GetAppDataFolderPerUser(data), 0);
  EXPECT_EQ(FileSystemTool::GetAppLogFolderPerUser(log), 0);
  // Each app folder is the XDG value plus tavex-cloud-print, and both are created, the data folder
  // with mode 0700.
  EXPECT_EQ(data, m_root / "config" / "tavex-cloud-print");
  EXPECT_EQ(log, m_root / "state" / "tavex-cloud-print");
  EXPECT_EQ(FileMode(data), 0700u);
  EXPECT_TRUE(fs::is_directory(log));

  // Something else in the way is a failure, and the out path stays as it was.
  fs::remove_all(m_root / "state");
  fs::create_directory(m_root / "state");
  std::ofstream(m_root / "state" / "tavex-cloud-print") << "x";
  fs::path out("untouched");
  EXPECT_EQ(FileSystemTool::GetAppLogFolderPerUser(out), FileSystemTool::kFolderFailed);
  EXPECT_EQ(out, fs::path("untouched"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
}

TEST_F(TempFolderTest, TempFilesArePrivateUniqueAndRemovedAtExit) {
  ::setenv("TMPDIR", m_root.c_str(), 1);
  fs::path first, second;
  ASSERT_EQ(FileSystemTool::GetTempFilePath(first), 0);
  ASSERT_EQ(FileSystemTool::GetTempFilePath(second), 0);
  EXPECT_NE(first, second);
  // Both files of this process share one folder directly under TMPDIR.
  const fs::path folder = first.parent_path();
  EXPECT_EQ(folder, second.parent_path());
  EXPECT_EQ(folder.parent_path(), m_root);
  EXPECT_EQ(folder.filename().string().rfind("VXL.", 0), 0u);
  EXPECT_EQ(FileMode(folder), 0700u);
  for (const fs::path& file : {first, second}) {
    EXPECT_EQ(file.filename().string().rfind("Proxy", 0), 0u);
    EXPECT_EQ(file.filename().string().size(), 11u);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(FileMode(file), 0600u);
  }
  EXPECT_EQ(FileSystemTool::RemoveFile(first), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(FileSystemTool::RemoveFile(first), FileSystemTool::kRemoveFailed);
  EXPECT_EQ(FileSystemTool::RemoveFile(folder), FileSystemTool::kRemoveFailed);  // not a file

  // A process removes its private folder, with what is left in it, when it exits.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes its own temp file and reports the path through the pipe. std::exit runs the
  // process's exit handling, while std::_Exit after a failed write skips it.
  if (child == 0) {
    fs::path path;
    const int result = FileSystemTool::GetTempFilePath(path);
    const std::string text = path.string();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) std::_Exit(2);
    std::exit(result);
  }
  ::close(pipe_fds[1]);
  char buffer[512];
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(n, 0);
  const fs::path child_file(std::string(buffer, n));
  // The child had its own folder, not the parent's, and that folder is gone once the child has
  // exited.
  EXPECT_NE(child_file.parent_path(), folder);
  EXPECT_FALSE(fs::exists(child_file.parent_path()));
  EXPECT_TRUE(fs::exists(second));  // the parent's folder is untouched
  ::unsetenv("TMPDIR");
}

// What a pipe brings: the text a child wrote before it closed its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  return text;
}

// A child process that makes its temporary file, says where, then (killed) dies at once, leaving
// its folder, or (live) waits until the test closes the other pipe.
pid_t ChildWithTempFile(bool killed, int& wait_fd, fs::path& file) {
  // path_pipe carries the file path to the parent, and wait_pipe keeps a live child blocked until
  // the parent closes its write end.
  int path_pipe[2], wait_pipe[2];
  if (::pipe(path_pipe) != 0 || ::pipe(wait_pipe) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(path_pipe[0]);
    ::close(wait_pipe[1]);
    fs::path path;
    if (FileSystemTool::GetTempFilePath(path) != 0) std::_Exit(2);
    const std::string text = path.string();
    if (::write(path_pipe[1], text.data(), text.size()) < 0) std::_Exit(2);
    ::close(path_pipe[1]);
    // SIGKILL ends the child with no exit handling, so its folder and file stay behind for
    // RemoveLeftTempFolders to find.
    if (killed) ::raise(SIGKILL);
    char byte;
    // read returns 0 only when every write end is closed; the child closed its own copy above, so
    // the parent's close is what ends the wait.
    while (::read(wait_pipe[0], &byte, 1) > 0) {
    }
    std::exit(0);
  }
  ::close(path_pipe[1]);
  ::close(wait_pipe[0]);
  // ReadAll returns at end of file, which comes when the child closes its end or dies.
  file = ReadAll(path_pipe[0]);
  ::close(path_pipe[0]);
  wait_fd = wait_pipe[1];
  return child;
}

// A kill leaves the folder (and the document in it); the next start removes it, and only what
// is surely a dead run's: never a live process's, another user's, one open to others, a link, or a
// folder that holds anything but our files.
TEST_F(TempFolderTest, LeftTempFoldersAreRemovedOnlyWhenNoLiveProcessHoldsThem) {
  ::setenv("TMPDIR", m_root.c_str(), 1);
  fs::path own;
  ASSERT_EQ(FileSystemTool::GetTempFilePath(own), 0);
  int unused_fd = -1, live_fd = -1;
  fs::path left, live;
  const pid_t killed_child = ChildWithTempFile(true, unused_fd, left);
  const pid_t live_child = ChildWithTempFile(false, live_fd, live);
  ASSERT_GT(killed_child, 0);
  ASSERT_GT(live_child, 0);
  ::close(unused_fd);
  int status = 0;
  ::waitpid(killed_child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(left)) << "a kill leaves the document behind";
  ASSERT_TRUE(fs::exists(live));

  const auto plant = [&](const std::string& name, fs::perms mode, const std::string& file) {
    fs::create_directory(m_root / name);
    if (!file.empty()) WriteFile(m_root / name / file, "x");
    fs::permissions(m_root / name, mode, fs::perm_options::replace);
    return m_root / name;
  };
  // Each kept entry fails a different condition. They are this process's folder, the live child's,
  // one readable and searchable by others, one holding a file not named like ours, one whose name
  // is a character longer than the other planted names, and one with another prefix.
  std::vector<fs::path> kept = {
      own, live,
      plant("VXL.open12", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
            "ProxyAbc123"),
      plant("VXL.notes1", fs::perms::owner_all, "notes.txt"),
      plant("VXL.long123", fs::perms::owner_all, ""),
      plant("other.abc123", fs::perms::owner_all, ""),
  };
  // A link named like a temp folder, pointing at the dead child's real folder: the link itself
  // must stay, while the real folder is removed under its own name.
  fs::create_directory_symlink(left.parent_path(), m_root / "VXL.link12");
  kept.push_back(m_root / "VXL.link12");
  // chown to another uid works only as root, so the foreign-owner case is added only then.
  if (::geteuid() == 0) {
    kept.push_back(plant("VXL.foreig", fs::perms::owner_all, ""));
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
  }

  // Exactly one folder, the killed child's, is removed, and a second pass finds nothing more.
  EXPECT_EQ(FileSystemTool::RemoveLeftTempFolders(), 1);
  EXPECT_FALSE(fs::exists(left.parent_path()));
  // symlink_status checks the link itself, which now dangles, not what it pointed to.
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_TRUE(fs::exists(m_root / "VXL.notes1" / "notes.txt"));
  EXPECT_EQ(FileSystemTool::RemoveLeftTempFolders(), 0);

  // The live child ends cleanly: its own exit removes its folder.
  ::close(live_fd);
  ::waitpid(live_child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The live child's normal exit removed its own folder, while this process's folder stays.
  EXPECT_FALSE(fs::exists(live.parent_path()));
  EXPECT_TRUE(fs::exists(own));
  ::unsetenv("TMPDIR");
}

TEST_F(TempFolderTest, TempFilesRefuseFoldersNotPrivatelyOurs) {
  const fs::path good = m_root / "good";
  fs::create_directory(good);
  fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
  fs::path out;
  ASSERT_EQ(FileSystemTool::GetTempFilePathIn(good, out), 0);

  fs::create_symlink(good, m_root / "link");
  fs::create_directory(m_root / "open");
  // This folder lets others read and search but not write, yet it is still refused;
  // GetTempFilePathIn asks for more than FolderDistrust below, which trusts 0755.
  fs::permissions(m_root / "open", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec,
                  fs::perm_options::replace);
  std::set<std::string> refused = {"link", "open", "missing"};
  if (::geteuid() == 0) {
    fs::create_directory(m_root / "foreign");
    fs::permissions(m_root / "foreign", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown((m_root / "foreign").c_str(), 65534, 65534), 0);
    refused.insert("foreign");
  }
  for (const std::string& name : refused) {
    fs::path untouched("untouched");
    EXPECT_EQ(FileSystemTool::GetTempFilePathIn(m_root / name, untouched),
              FileSystemTool::kNoTempFile)
        << name;
    EXPECT_EQ(untouched, fs::path("untouched")) << name;
  }
  // good holds only the file made above, so the refused link, which points at good, created
  // nothing through it.
  EXPECT_EQ(std::distance(fs::directory_iterator(good), fs::directory_iterator()), 1);
}

TEST(FolderDistrust, OnlyAFolderOfThisUserThatNobodyElseMayWriteIsTrusted) {
  const uid_t me = 1000;
  struct Case {
    uid_t owner;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {me, S_IFDIR | 0700, true},
      {me, S_IFDIR | 0755, true},
      {me, S_IFDIR | 0775, false},
      {me, S_IFDIR | 0757, false},
      {me, S_IFDIR | 0777, false},
      {me, S_IFDIR | 01777, false},  // sticky: others still make the files that are not there yet
      {me, S_IFDIR | 01770, false},
      {me, S_IFDIR | 01755, true},
      {0, S_IFDIR | 0700, false},
      {65534, S_IFDIR | 0755, false},
  };
  for (const Case& c : cases) {
    // FolderDistrust answers an empty reason when it trusts and a text saying why otherwise, from
    // owner, mode and the current uid alone, so no real folder is needed. Another owner, even uid
    // 0, or write access for group or others means distrust, and the sticky bit does not change
    // that; 01755 stays trusted.
    const std::string why = FileSystemTool::FolderDistrust(c.owner, c.mode, me);
    EXPECT_EQ(c.trusted, why.empty()) << c.owner << " " << std::oct << c.mode << ": " << why;
  }
  EXPECT_NE(std::string::npos, FileSystemTool::FolderDistrust(0, S_IFDIR | 0700, me).find("another user"));
  EXPECT_NE(std::string::npos, FileSystemTool::FolderDistrust(me, S_IFDIR | 0777, me).find("other users"));
}

TEST(ExecutableFolder, HoldsThisProgram) {
  fs::path folder;
  ASSERT_EQ(FileSystemTool::GetExecutableFolder(folder), 0);
  EXPECT_TRUE(fs::exists(folder / "test_base_filesystem"));
}

TEST_F(TempFolderTest, PathHelperAnswersWithoutThrowing) {
  using base::CPathHelper;
  const std::string dir = (m_root / "dir").string();
  const std::string file = (m_root / "dir" / "file").string();
  const std::string missing = (m_root / "missing" / "x").string();

  // Each call reports failure as false rather than throwing: for an existing folder, a missing
  // parent, a file in the way, and a path under a file.
  EXPECT_TRUE(CPathHelper::CreateDirectory(dir));
  EXPECT_FALSE(CPathHelper::CreateDirectory(dir));      // already there
  EXPECT_FALSE(CPathHelper::CreateDirectory(missing));  // no parent
  std::ofstream(file) << "x";
  EXPECT_FALSE(CPathHelper::CreateDirectory(file));  // a file in the way
  EXPECT_FALSE(CPathHelper::CreateDirectory(file + "/sub"));

  EXPECT_TRUE(CPathHelper::Exists(dir));
  EXPECT_TRUE(CPathHelper::Exists(file));
  EXPECT_FALSE(CPathHelper::Exists(missing));
  EXPECT_TRUE(CPathHelper::IsDirectory(dir));
  EXPECT_FALSE(CPathHelper::IsDirectory(file));
  EXPECT_FALSE(CPathHelper::IsDirectory(missing));

  EXPECT_FALSE(CPathHelper::Remove(dir));  // not empty
  EXPECT_TRUE(CPathHelper::Remove(file));
  EXPECT_FALSE(CPathHelper::Remove(file));
  EXPECT_TRUE(CPathHelper::Remove(dir));
  EXPECT_FALSE(CPathHelper::Exists(dir));
}

}  // namespace
