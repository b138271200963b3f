/*
 * Tests FolderLock::Take, which returns a lock object, or null with a message in error. Only one
 * holder at a time may hold the lock, and the other is told the holder's pid. The lock is released
 * when the object is destroyed. Take refuses a lock file that is a symlink, belongs to another
 * user or has a second hard link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/FolderLock.h"
#include "base/TempFolder.h"

namespace fs = std::filesystem;
using base::FolderLock;
using test_support::FileMode;
using test_support::ReadFile;
using test_support::WriteFile;

namespace {

TEST(FolderLock, OneHolderAtATimeAndTheOtherIsToldWho) {
  test_support::TempFolder folder("skylock");
  std::string error;
  std::unique_ptr<FolderLock> held = FolderLock::Take(folder.path(), error);
  ASSERT_TRUE(held) << error;
  const fs::path file = folder / FolderLock::kFileName;
  EXPECT_EQ(FileMode(file), 0600u);
  // The lock file is made with mode 0600 and holds the holder's pid and a newline; the refusal
  // message below quotes that pid.
  EXPECT_EQ(ReadFile(file), std::to_string(::getpid()) + "\n");

  // flock belongs to the open file: a second open, even in the same process, is refused.
  EXPECT_FALSE(FolderLock::Take(folder.path(), error));
  EXPECT_EQ(error, "the folder \"" + folder.path().string() + "\" is in use by another connector (pid " +
                       std::to_string(::getpid()) + ")");

  // Destroying the holder releases the lock, so the next Take succeeds.
  held.reset();
  EXPECT_TRUE(FolderLock::Take(folder.path(), error)) << error;
}

TEST(FolderLock, NeverThroughALinkNorAnotherUsersFile) {
  test_support::TempFolder folder("skylock");
  WriteFile(folder / "victim", "keep me");
  fs::create_symlink(folder / "victim", folder / FolderLock::kFileName);
  std::string error;
  EXPECT_FALSE(FolderLock::Take(folder.path(), error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
  // Nothing was written through the link to its target.
  EXPECT_EQ(ReadFile(folder / "victim"), "keep me");

  // chown to another uid needs root, so that case runs only then.
  if (::geteuid() == 0) {
    test_support::TempFolder foreign("skylock");
    WriteFile(foreign / FolderLock::kFileName, "");
    ASSERT_EQ(::chown((foreign / FolderLock::kFileName).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(FolderLock::Take(foreign.path(), error));
    EXPECT_NE(error.find("belongs to another user (uid 65534)"), std::string::npos) << error;
  }

  // A second name elsewhere would let whoever made it read and change what we write.
  test_support::TempFolder linked("skylock");
  WriteFile(linked / FolderLock::kFileName, "");
  fs::create_hard_link(linked / FolderLock::kFileName, linked / "elsewhere");
  EXPECT_FALSE(FolderLock::Take(linked.path(), error));
  EXPECT_NE(error.find("has 2 names (hard links)"), std::string::npos) << error;
}

}  // namespace
