#include "base/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/FileSystemTool.h"

namespace base {

const char* const FolderLock::kFileName = "skyrelay.lock";

namespace {

std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The pid the holder wrote, as text; "unknown" when the file holds no number (the holder may be
// between its lock and its write).
std::string HolderPid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) pid += buffer[i];
  return pid.empty() ? std::string("unknown") : pid;
}

}  // namespace

std::unique_ptr<FolderLock> FolderLock::Take(const std::filesystem::path& folder, std::string& error) {
  const std::filesystem::path file = folder / kFileName;
  // Never through a link: a planted link would make us create or truncate a file elsewhere.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    error = "the lock file " + Quoted(file) + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  const std::string distrust = FileSystemTool::FileDistrust(fd, 0600);
  if (!distrust.empty()) {
    ::close(fd);
    error = "the lock file " + Quoted(file) + " " + distrust;
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    error = saved == EWOULDBLOCK
                ? "the folder " + Quoted(folder) + " is in use by another connector (pid " +
                      HolderPid(fd) + ")"
                : "the folder " + Quoted(folder) + " cannot be locked: " + std::strerror(saved);
    ::close(fd);
    return nullptr;
  }
  // Ours now: the pid tells a second process (and a person) who holds it. A pid that cannot be
  // written only leaves that message without it; the lock holds all the same.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    const ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(folder, fd));
}

FolderLock::~FolderLock() { ::close(m_fd); }

}  // namespace base
