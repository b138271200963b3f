#ifndef SKYRELAY_TESTS_PRINTING_SUPPORT_TEMPDIR_H
#define SKYRELAY_TESTS_PRINTING_SUPPORT_TEMPDIR_H

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

namespace testsupport {

// A private folder (mode 0700) under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "skytest") {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_PRINTING_SUPPORT_TEMPDIR_H
