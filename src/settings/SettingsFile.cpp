#include "settings/SettingsFile.h"

#include "base/AtomicFile.h"
#include "base/FileSystemTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// Far above what a settings file ever holds (preferences.xml: a few hundred bytes of ids and tokens;
// config.xml: a few KiB).
const size_t kMaxOwnFileBytes = 1 << 20;

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& what) {
  throw pt::xml_parser_error(what, path.string(), 0);
}

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& what, int error) {
  Fail(path, what + ": " + std::strerror(error));
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The reader keeps the blanks between elements as the text of their parent; drop them.
void DropLayout(pt::ptree& node) {
  if (node.empty()) return;
  if (IsBlank(node.data())) node.data().clear();
  for (auto& child : node) DropLayout(child.second);
}

// The text of a settings file, with why it cannot be read; own_file: throws also when it is not one of
// the connector's own files.
std::string ReadFileText(const std::filesystem::path& path, bool own_file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (own_file ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ELOOP && own_file) Fail(path, "is a symbolic link, which is never followed");
    Fail(path, "cannot be opened", errno);
  }
  std::string why = own_file ? base::FileSystemTool::FileDistrust(fd, 0600) : std::string();
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  while (why.empty() && (n = ::read(fd, buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::string("cannot be read: ") + std::strerror(errno);
    else if (text.size() + static_cast<size_t>(n) > kMaxOwnFileBytes) why = "is larger than a settings file can be";
    else text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!why.empty()) Fail(path, why);
  return text;
}

}  // namespace

void ReadSettingsFile(const std::filesystem::path& path, const char* root, pt::ptree& tree, bool own_file) {
  pt::ptree read;
  try {
    std::istringstream in(ReadFileText(path, own_file));
    pt::read_xml(in, read);
  } catch (const pt::xml_parser_error& e) {
    if (!e.filename().empty()) throw;
    throw pt::xml_parser_error(e.message(), path.string(), e.line());
  } catch (const std::exception& e) {
    // A folder or an unreadable device in the file's place: say which file.
    Fail(path, e.what());
  }
  if (!IsBlank(read.data())) Fail(path, "text outside the root element");
  int roots = 0;
  for (const auto& child : read) {
    if (child.first == "<xmlcomment>") continue;
    if (child.first != root) Fail(path, "unexpected element <" + child.first + ">");
    ++roots;
  }
  if (roots != 1) Fail(path, std::string("no single <") + root + "> element");
  DropLayout(read);
  tree.swap(read);
}

void WriteSettingsFile(const std::filesystem::path& path, const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
  if (!out) throw pt::xml_parser_error("cannot format the settings", path.string(), 0);
  const std::string text = out.str();

  const int error = base::WriteFileAtomically(path, text);
  if (error != 0) Fail(path, "cannot write", error);
}
