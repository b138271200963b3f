/*
 * Replaces a file through a temporary file beside it that is renamed over the target, so the
 * target holds either its old or its new text. It also removes the temporaries that a killed write
 * left behind. Both functions take the folder and the "<name>." prefix the same way, which is how
 * the cleanup finds the mkostemp names.
 */
#include "base/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "base/FileSystemTool.h"

namespace base {

int WriteFileAtomically(const std::filesystem::path& path, const std::string& text, bool durable) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string temp = (folder / (path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkstemp makes the file with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // mkostemp replaced the six X's in the buffer; it now holds the real name that unlink and rename
  // use.
  temp = name.data();
  // A new file by its own name, but checked as every file of ours: nothing else may stand there.
  if (!FileSystemTool::FileDistrust(fd, 0600).empty()) {
    ::close(fd);
    ::unlink(temp.c_str());
    return EPERM;
  }

  size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Each later step runs only while error is still 0, so the errno of the first failure is the one
  // returned.
  if (error == 0 && durable && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    // On any failure the temporary file is removed and the target is left untouched.
    return error;
  }
  if (!durable) return 0;
  // The rename itself is durable only once the folder is on disk.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

int RemoveLeftoverTemporaryFiles(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".";
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(path.has_parent_path() ? path.parent_path() : ".", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names exactly six characters longer than the prefix, all of them alphanumeric, match:
    // for prefs.xml, "prefs.xml.a1B2c3" qualifies but "prefs.xml.bak" does not.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      random = random && std::isalnum(static_cast<unsigned char>(name[i]));
    }
    struct stat st;
    if (!random || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    removed += ::unlink(it->path().c_str()) == 0;
  }
  return removed;
}

}  // namespace base
