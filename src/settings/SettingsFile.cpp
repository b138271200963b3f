#include "settings/SettingsFile.h"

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

}  // namespace

void ReadSettingsFile(const std::filesystem::path& path, const char* root, pt::ptree& tree) {
  pt::ptree read;
  pt::read_xml(path.string(), read);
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

  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string temp = (folder / (path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // mkstemp makes the file with mode 0600.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) Fail(path, "cannot create a file beside it", errno);
  temp = name.data();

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
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    Fail(path, "cannot write", error);
  }
}
