#ifndef SKYRELAY_PRINTING_PRINTBACKENDCUPS_H
#define SKYRELAY_PRINTING_PRINTBACKENDCUPS_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "printing/CupsConnection.h"
#include "printing/PrintSystem.h"

namespace aio {

// The CUPS access layer: lists the maker's printers with their option table and reads PPDs. The
// server is the one libcups finds (CUPS_SERVER, client.conf). Every call asks CUPS afresh.
class PrintBackendCUPS : public PrintBackend {
 public:
  bool EnumeratePrinters(std::vector<PrinterBasicInfo>& printers) override;
  bool GetPrinterCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) override;
  // One short request for that printer, not a whole enumeration.
  bool IsValidPrinter(const std::string& printer_name) override;
  bool GetPrinterState(const std::string& printer_name, PrinterState& state) override;
  bool GetPrinterStates(std::map<std::string, PrinterState>& states) override;
  void SetStopFlag(const std::shared_ptr<std::atomic<bool>>& stop) override { m_stop = stop; }
  void SetStallLimit(int ms) override { m_stall_limit_ms = ms; }

  // The printer's PPD fetched into a new private temporary file; empty when CUPS has none. The
  // caller removes the file.
  std::filesystem::path GetPPD(const char* printer_name);

  // The text before the first ":" of a device URI; "usb" when it has none.
  static std::string GetConnectionTypeString(const std::string& device_uri);
  // The e-mail print keys: register = MD5 variant of name + MAC text + connection type, retrieve =
  // its Base64, delete = its Ascii85. The register key of an empty name is empty.
  static std::string GenerateQuenRegisterKey(const std::string& printer_name, const std::string& connection_type);
  static std::string GenerateQuenRetrieveKey(const std::string& register_key);
  static std::string GenerateQuenDeleteKey(const std::string& register_key);

 private:
  const std::atomic<bool>* Stop() const { return m_stop.get(); }
  std::shared_ptr<std::atomic<bool>> m_stop;
  int m_stall_limit_ms = CupsConnection::kStallLimitMs;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PRINTBACKENDCUPS_H
