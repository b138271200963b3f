/*
 * Defines the option-table key strings, the static content-type and printer-name tests, and
 * PrintBackend's default state queries, which build on a full enumeration.
 */
#include "printing/PrintSystem.h"

#include "base/StringUtility.h"

namespace aio {

const char kDriverNameTagName[] = "drivername";
const char kLocationTagName[] = "location";
const char kTavexServiceNumberTagName[] = "tavexserialnumber";
const char kPrinterPIDTagName[] = "printerpid";
const char kQuenRegisterKeyTagName[] = "QuenRegisterKey";
const char kQuenRetrieveKeyTagName[] = "QuenRetriveKey";
const char kQuenDeleteKeyTagName[] = "QuenDeleteKey";
const char kPrinterModelNameTagName[] = "printerModel";

std::string PrinterBasicInfo::OptionValue(const std::string& key, const std::string& default_value) const {
  auto it = options.find(key);
  // A key that is present keeps its stored value even when that value is empty.
  return it == options.end() ? default_value : it->second;
}

std::string PrintSystem::Status(unsigned int status) {
  switch (status) {
    case 0:
      return "online";
    case 1:
      return "offline";
    default:
      return "unknown";
  }
}

bool PrintSystem::IsSupportedContentType(const std::string& mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/bmp" || mime == "image/tiff" ||
         mime == "image/gif";
}

bool PrintSystem::IsPDFContentType(const std::string& mime) { return mime == "application/pdf"; }

bool PrintSystem::IsTavexPrinter(const std::string& make_and_model) {
  const std::string lower = base::StringUtility::ToLower(make_and_model);
  // The test is case-insensitive, and any "fax" in the text rejects the printer even when it also
  // contains "tavex".
  return lower.find("tavex") != std::string::npos && lower.find("fax") == std::string::npos;
}

bool PrintBackend::GetPrinterStates(std::map<std::string, PrinterState>& states) {
  states.clear();
  std::vector<PrinterBasicInfo> printers;
  if (!EnumeratePrinters(printers)) return false;
  // Enumeration gives no type bits or times, so those fields stay 0 and only exists is set.
  for (const PrinterBasicInfo& printer : printers) states[printer.printer_name].exists = true;
  return true;
}

bool PrintBackend::GetPrinterState(const std::string& printer_name, PrinterState& state) {
  std::map<std::string, PrinterState> states;
  // Answering for one name costs a full enumeration; only an exact name match counts.
  if (!GetPrinterStates(states)) return false;
  auto it = states.find(printer_name);
  state = it == states.end() ? PrinterState() : it->second;
  return true;
}

}  // namespace aio
