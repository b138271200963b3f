#ifndef SKYRELAY_TESTS_BASE_SCRATCHFOLDER_H
#define SKYRELAY_TESTS_BASE_SCRATCHFOLDER_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

// A fresh empty folder under the temporary folder, removed with everything in it at the end of scope.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "sky") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace testing_support

#endif  // SKYRELAY_TESTS_BASE_SCRATCHFOLDER_H
