#ifndef SKYRELAY_TESTS_FUZZ_FUZZSUPPORT_H
#define SKYRELAY_TESTS_FUZZ_FUZZSUPPORT_H

// What the fuzz targets share: quiet logs, the input as text, and a scratch file for readers that
// take a path.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "base/TempFolder.h"

namespace fuzz {

// Nothing reaches the console: with no sink, every log line would be written to stderr.
inline void QuietLogs() {
  static const bool done = [] {
    boost::log::core::get()->set_logging_enabled(false);
    return true;
  }();
  (void)done;
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at each separator byte into at most count parts (the last keeps the rest).
inline std::vector<std::string> Split(const std::string& text, char separator, size_t count) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < count) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) break;
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(text.substr(start));
  parts.resize(count);
  return parts;
}

// A folder of this process under $TMPDIR with one file that each input replaces; what a reader left
// beside it (a file moved aside, a half-written one) goes with it.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : m_folder("skyfuzz"), m_path((m_folder / name).string()) {}
  const std::string& Write(const std::string& bytes) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path(), ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    test_support::WriteFile(m_path, bytes);
    return m_path;
  }
  const std::string& path() const { return m_path; }
  std::string folder() const { return m_folder.path().string(); }

 private:
  test_support::TempFolder m_folder;
  std::string m_path;
};

}  // namespace fuzz

#endif  // SKYRELAY_TESTS_FUZZ_FUZZSUPPORT_H
