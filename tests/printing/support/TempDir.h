#ifndef SKYRELAY_TESTS_PRINTING_SUPPORT_TEMPDIR_H
#define SKYRELAY_TESTS_PRINTING_SUPPORT_TEMPDIR_H

// test_support::TempFolder with its paths as strings, for the whole-connector tests that still use
// this name. New code uses base/TempFolder.h directly.

#include <string>

#include "base/TempFolder.h"

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "skytest") : m_folder(prefix), m_path(m_folder.path().string()) {}

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  test_support::TempFolder m_folder;
  std::string m_path;
};

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_PRINTING_SUPPORT_TEMPDIR_H
