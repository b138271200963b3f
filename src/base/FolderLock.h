#ifndef SKYRELAY_BASE_FOLDERLOCK_H
#define SKYRELAY_BASE_FOLDERLOCK_H

#include <filesystem>
#include <memory>
#include <string>

namespace base {

// An exclusive lock on a folder for as long as the object lives: flock on the file "skyrelay.lock"
// inside it, which holds the pid of the process that has the lock. Two connectors on one folder would
// both rewrite its preferences and job journal (and print every job twice); the second one refuses.
class FolderLock {
 public:
  static const char* const kFileName;

  // The lock, or null with the reason in error: the folder is locked by another process (the reason
  // names the folder and that process's pid), or the lock file cannot be opened (a symbolic link, not
  // a regular file, another user's). Never waits.
  static std::unique_ptr<FolderLock> Take(const std::filesystem::path& folder, std::string& error);

  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::filesystem::path& folder() const { return m_folder; }

 private:
  FolderLock(std::filesystem::path folder, int fd) : m_folder(std::move(folder)), m_fd(fd) {}

  std::filesystem::path m_folder;
  int m_fd;
};

}  // namespace base

#endif  // SKYRELAY_BASE_FOLDERLOCK_H
