#ifndef SKYRELAY_WEB_PRINT_ADMINS_H
#define SKYRELAY_WEB_PRINT_ADMINS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace http {
namespace server {

// Who may use the web user interface: the host's print administrators, as CUPS's own administration
// counts them: root, the connector's own user, and the members of the groups that administer
// printing.
class print_admins {
 public:
  // groups: names of the groups whose members (primary or supplementary) are administrators; names
  // that no group has admit no one.
  explicit print_admins(std::vector<std::string> groups = {});

  // Whether the user with this id is an administrator. Group membership is read afresh each time.
  bool allows(uid_t uid) const;
  // Who may use it, for the refusal page: "root, the user nobody and members of the group lpadmin"
  // (groups that do not exist are left out).
  std::string describe() const;
  const std::vector<std::string>& groups() const { return m_groups; }
  // The groups named that the host has, and those it does not have (now).
  std::vector<std::string> existing_groups() const;
  std::vector<std::string> missing_groups() const;

  // The name of the user with this id; "" when it has no account.
  static std::string user_name(uid_t uid);

  // The groups that administer printing by CUPS's configuration: the names on the SystemGroup lines
  // of the cups-files.conf at path; "lpadmin" (Debian's) when it cannot be read or names none.
  static std::vector<std::string> cups_system_groups(const std::string& path);
  // The cups-files.conf of the host's cupsd: in $CUPS_SERVERROOT, else /etc/cups.
  static std::string cups_files_conf();

 private:
  std::vector<std::string> m_groups;
};

}  // namespace server
}  // namespace http

#endif  // SKYRELAY_WEB_PRINT_ADMINS_H
