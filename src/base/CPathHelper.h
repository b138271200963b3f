#ifndef SKYRELAY_BASE_CPATHHELPER_H
#define SKYRELAY_BASE_CPATHHELPER_H

#include <string>

namespace base {

// Path operations that answer with a bool instead of throwing.
class CPathHelper {
 public:
  // True when something exists at path (a dangling symbolic link counts); false otherwise and on error.
  static bool Exists(const std::string& path);
  // Creates one directory level; false when it already existed or could not be made.
  static bool CreateDirectory(const std::string& path);
  // True when path names a directory; false when nothing is there or it is something else.
  // Other failures of the status query throw std::filesystem::filesystem_error.
  static bool IsDirectory(const std::string& path);
  // Removes a file or an empty directory; false when nothing was removed.
  static bool Remove(const std::string& path);
};

}  // namespace base

#endif  // SKYRELAY_BASE_CPATHHELPER_H
