/*
 * Wraps std::filesystem calls so each answers a bool, using error_code overloads that swallow
 * failures; IsDirectory alone uses the throwing status query.
 */
#include "base/CPathHelper.h"

#include <filesystem>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

bool CPathHelper::Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a symbolic link, so a dangling link still counts as existing.
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

bool CPathHelper::CreateDirectory(const std::string& path) {
  std::error_code ec;
  return fs::create_directory(path, ec) && !ec;
}

bool CPathHelper::IsDirectory(const std::string& path) {
  const fs::file_status status = fs::status(path);  // throws on failures other than "not found"
  return fs::is_directory(status);
}

bool CPathHelper::Remove(const std::string& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

}  // namespace base
