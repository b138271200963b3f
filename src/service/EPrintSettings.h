#ifndef SKYRELAY_SERVICE_EPRINTSETTINGS_H
#define SKYRELAY_SERVICE_EPRINTSETTINGS_H

#include <string>

namespace aio {

// One printer's settings on the maker's e-mail print service, as the web UI shows them.
struct EPrintSettings {
  std::string printer_name;
  std::string printer_id;
  bool enabled = false;
  bool is_default = false;
  std::string email_address;
  std::string enabled_time;  // as the service sent it, unparsed

  void reset() {
    enabled = false;
    is_default = false;
    printer_name.clear();
    printer_id.clear();
    email_address.clear();
    enabled_time.clear();
  }
};

}  // namespace aio

#endif  // SKYRELAY_SERVICE_EPRINTSETTINGS_H
