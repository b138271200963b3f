#ifndef SKYRELAY_TESTS_BASE_FULLDISK_H
#define SKYRELAY_TESTS_BASE_FULLDISK_H

// A real full disk for one test: a small tmpfs mounted on a private folder, filled to the last byte
// by one filler file, unmounted at the end of scope. Mounting needs root; elsewhere Problem() says
// why in one line, for GTEST_SKIP.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/TempFolder.h"

namespace test_support {

class FullDisk {
 public:
  // files: written into the disk before it is filled, so that they are there to be kept intact.
  explicit FullDisk(const std::vector<std::pair<std::string, std::string>>& files = {})
      : m_own(new TempFolder("skyfull")), m_path(m_own->path()) {
    Mount("mode=0777", files);
  }
  // Mounted over an existing folder (one that a process already uses), with its owner's mode: what
  // was in it is hidden until the end of scope.
  explicit FullDisk(const std::filesystem::path& on) : m_path(on) { Mount("mode=0700", {}); }
  ~FullDisk() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  const std::string& Problem() const { return m_problem; }
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

  // Frees the space again (the disk "is cleaned up").
  void Free() { ::unlink((m_path / ".filler").c_str()); }
  // Fills what is left.
  void Fill() {
    const int fd = ::open((m_path / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  void Mount(const std::string& mode, const std::vector<std::pair<std::string, std::string>>& files) {
    if (::geteuid() != 0) {
      m_problem = "needs root: a full disk is a small tmpfs mounted for the test";
      return;
    }
    if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, ("size=64k," + mode).c_str()) != 0) {
      m_problem = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    m_mounted = true;
    for (const auto& file : files) WriteFile(m_path / file.first, file.second);
    Fill();
  }

  std::unique_ptr<TempFolder> m_own;
  std::filesystem::path m_path;
  bool m_mounted = false;
  std::string m_problem;
};

}  // namespace test_support

#endif  // SKYRELAY_TESTS_BASE_FULLDISK_H
