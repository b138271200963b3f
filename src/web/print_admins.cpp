/*
 * Decides whether a local user may administer printing. Root and the process's effective user
 * always may; any other user must belong, by primary or supplementary group, to one of the
 * configured groups. Account and GroupId wrap the reentrant passwd and group lookups and grow
 * their buffers on ERANGE. Group names come from cupsd's SystemGroup lines, with lpadmin as the
 * default. existing_groups, missing_groups and describe report which of those names resolve on
 * this host.
 */
#include "web/print_admins.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace http {
namespace server {

namespace {

const char kDebianAdminGroup[] = "lpadmin";

// A user's name and primary group; false when the id has no account.
bool Account(uid_t uid, std::string& name, gid_t& gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed bound; 16384 bytes is then the first try.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Doubles on ERANGE up to 1 MiB; any other error, or no such account, leaves found null.
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  name = found->pw_name;
  gid = found->pw_gid;
  return true;
}

bool GroupId(const std::string& name, gid_t& gid) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group entry{};
  group* found = nullptr;
  // The same growth as for accounts, capped at 16 MiB.
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  gid = found->gr_gid;
  return true;
}

}  // namespace

print_admins::print_admins(std::vector<std::string> groups) : m_groups(std::move(groups)) {}

bool print_admins::allows(uid_t uid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  if (m_groups.empty()) return false;
  std::string name;
  gid_t primary = 0;
  if (!Account(uid, name, primary)) return false;
  std::vector<gid_t> member_of(64);
  int count = static_cast<int>(member_of.size());
  // When 64 slots are too few, getgrouplist returns -1 and sets count to the size it needs, so the
  // second call uses that size; if it fails again, only the primary group is checked.
  if (::getgrouplist(name.c_str(), primary, member_of.data(), &count) < 0) {
    member_of.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), primary, member_of.data(), &count) < 0) count = 0;
  }
  member_of.resize(static_cast<std::size_t>(count));
  member_of.push_back(primary);
  for (const std::string& group_name : m_groups) {
    gid_t gid = 0;
    // A configured group that does not exist on this host is skipped rather than failing the
    // check.
    if (!GroupId(group_name, gid)) continue;
    for (gid_t id : member_of) {
      if (id == gid) return true;
    }
  }
  return false;
}

std::string print_admins::user_name(uid_t uid) {
  std::string name;
  gid_t ignored = 0;
  return Account(uid, name, ignored) ? name : std::string();
}

std::vector<std::string> print_admins::existing_groups() const {
  std::vector<std::string> existing;
  for (const std::string& name : m_groups) {
    gid_t ignored = 0;
    if (GroupId(name, ignored)) existing.push_back(name);
  }
  return existing;
}

std::vector<std::string> print_admins::missing_groups() const {
  std::vector<std::string> missing;
  for (const std::string& name : m_groups) {
    gid_t ignored = 0;
    if (!GroupId(name, ignored)) missing.push_back(name);
  }
  return missing;
}

std::string print_admins::describe() const {
  std::string text = "root";
  std::string own;
  gid_t ignored = 0;
  // Under root the own-user clause is left out, since root is already named; with one existing
  // group lpadmin the text reads "root and members of the group lpadmin".
  if (::geteuid() != 0 && Account(::geteuid(), own, ignored)) text += ", the user " + own;
  const std::vector<std::string> existing = existing_groups();
  if (!existing.empty()) {
    text += " and members of the group";
    if (existing.size() > 1) text += "s";
    for (std::size_t i = 0; i < existing.size(); ++i) text += (i == 0 ? " " : ", ") + existing[i];
  }
  return text;
}

std::vector<std::string> print_admins::cups_system_groups(const std::string& path) {
  std::vector<std::string> groups;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string directive;
    // Directive names are not case-sensitive in cupsd's files.
    if (!(words >> directive) || strcasecmp(directive.c_str(), "SystemGroup") != 0) continue;
    std::string name;
    while (words >> name) {
      // A word starting with # opens a comment, ending that line's names; the word is never empty,
      // since >> succeeded.
      if (name[0] == '#') break;
      groups.push_back(name);
    }
  }
  // With no SystemGroup names, or no readable file, the single Debian admin group is used.
  if (groups.empty()) groups.push_back(kDebianAdminGroup);
  return groups;
}

std::string print_admins::cups_files_conf() {
  const char* root = std::getenv("CUPS_SERVERROOT");
  // An unset or empty CUPS_SERVERROOT means /etc/cups.
  return std::string(root != nullptr && *root != '\0' ? root : "/etc/cups") + "/cups-files.conf";
}

}  // namespace server
}  // namespace http
