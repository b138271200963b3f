/*
 * Finds the MAC address of the primary wired interface by reading sysfs files. Each entry of the
 * net class folder is filtered by its type, device link and ifindex, the lowest index wins, and
 * that interface's address file is parsed. The text form is cached for the whole process under a
 * mutex.
 */
#include "base/System.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/Logger.h"

namespace base {

namespace fs = std::filesystem;

namespace {

const int kArpHardwareEther = 1;  // ARPHRD_ETHER in an interface's "type" file

bool ReadFirstLine(const fs::path& file, std::string& line) {
  std::ifstream in(file);
  return static_cast<bool>(std::getline(in, line));
}

bool ReadInt(const fs::path& file, long& value) {
  std::string line;
  if (!ReadFirstLine(file, line)) return false;
  try {
    std::size_t used = 0;
    value = std::stol(line, &used);
    // stol skips leading blanks and ignores text after the digits, so "1abc" reads as 1; text with
    // no digits throws and gives false.
    return used > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// "aa:bb:cc:dd:ee:ff" as sysfs writes it.
bool ParseAddress(const std::string& text, unsigned char mac[6]) {
  // Six two-digit pairs and five colons: pair i starts at 3*i, and its separator sits at 3*i - 1.
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && text[3 * i - 1] != ':') return false;
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[3 * i + k];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return false;
      value = value * 16 + digit;
    }
    mac[i] = static_cast<unsigned char>(value);
  }
  return true;
}

}  // namespace

bool System::GetMacAddress(unsigned char mac[6]) { return GetMacAddress(mac, "/sys/class/net"); }

bool System::GetMacAddress(unsigned char mac[6], const std::string& net_class_folder) {
  std::memset(mac, 0, 6);
  try {
    std::error_code ec;
    fs::directory_iterator it(net_class_folder, ec);
    if (ec) {
      SKY_LOG(warning) << "Cannot list network interfaces in " << net_class_folder << ": "
                       << ec.message();
      // A folder that cannot be listed gives six 0xFF bytes and true, the same as when no
      // interface qualifies.
      std::memset(mac, 0xff, 6);
      return true;
    }
    fs::path primary;
    long primary_index = LONG_MAX;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error while stepping stops the scan and keeps the best interface found so far.
      if (ec) break;
      const fs::path interface = it->path();
      long type = 0;
      long index = 0;
      if (!ReadInt(interface / "type", type) || type != kArpHardwareEther) continue;
      // With ec passed, symlink_status reports no file instead of throwing, so a missing link just
      // skips the entry.
      if (!fs::exists(fs::symlink_status(interface / "device", ec))) continue;  // virtual
      if (!ReadInt(interface / "ifindex", index)) continue;
      if (index < primary_index) {
        primary_index = index;
        primary = interface;
      }
    }
    if (primary.empty()) {
      std::memset(mac, 0xff, 6);
      return true;
    }
    std::string text;
    unsigned char address[6];
    // A missing or malformed address leaves the zero bytes set at the start.
    if (ReadFirstLine(primary / "address", text) && ParseAddress(text, address)) {
      std::memcpy(mac, address, 6);
    }
    return true;
  } catch (const std::exception& e) {
    SKY_LOG(warning) << "Reading the MAC address failed: " << e.what();
    return false;
  }
}

std::string System::GetMacAddress() {
  // Read once per process: every printer of every enumeration needs it, and a new address is picked
  // up on the next start.
  static std::mutex lock;
  static std::string cached;
  std::lock_guard<std::mutex> hold(lock);
  // A false result leaves cached empty, so the next call reads again; the 0xFF and zero outcomes
  // return true and are kept as text.
  if (cached.empty()) {
    unsigned char mac[6];
    if (GetMacAddress(mac)) cached = FormatMacAddress(mac);
  }
  return cached;
}

std::string System::FormatMacAddress(const unsigned char mac[6]) {
  // Holds 17 characters plus the terminating NUL.
  char text[18];
  std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

}  // namespace base
