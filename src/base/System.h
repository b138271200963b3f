#ifndef SKYRELAY_BASE_SYSTEM_H
#define SKYRELAY_BASE_SYSTEM_H

#include <string>

namespace base {

class System {
 public:
  // The MAC address of the primary Ethernet interface: of the interfaces in /sys/class/net of type
  // Ethernet with a device link, the one with the lowest index. No such interface: six 0xFF bytes;
  // the interface has no readable address: six zero bytes. False only when reading failed outright.
  static bool GetMacAddress(unsigned char mac[6]);
  // The same over another sysfs "class/net" folder (tests).
  static bool GetMacAddress(unsigned char mac[6], const std::string& net_class_folder);

  // Text form "aa-bb-cc-dd-ee-ff" (lower case, two digits each); "" when the address could not be
  // read. Read once per process and kept (a failed read is tried again). The e-mail print keys are
  // made from this text: its form never changes.
  static std::string GetMacAddress();
  static std::string FormatMacAddress(const unsigned char mac[6]);
};

}  // namespace base

#endif  // SKYRELAY_BASE_SYSTEM_H
