#include "settings/SettingsFile.h"

#include "base/AtomicFile.h"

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
  try {
    pt::read_xml(path.string(), read);
  } catch (const pt::xml_parser_error&) {
    throw;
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
