/*
 * Talks to the CUPS server through libcups to list qualifying printers, read their PPDs and take
 * short state snapshots of queues. EnumeratePrinters walks the destination list, skips instances,
 * temporary and discovered queues and make-and-models that IsTavexPrinter rejects, and fills each
 * PrinterBasicInfo option table, including the connection type, service number and three keys
 * derived from one register key. Printer states come from a single IPP request, for one printer or
 * for all, which ReadPrinterStates parses printer group by printer group. GetPPD downloads a PPD
 * into a temporary file under a process-wide mutex, and GetPrinterCapsAndDefaults reads that file
 * as text and then removes it. Every call opens its own CupsConnection with the backend's stop
 * flag and stall limit.
 */
#include "printing/PrintBackendCUPS.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <cups/cups.h>

#include "base/LogText.h"
#include "base/Ascii85.h"
#include "base/Base64.h"
#include "base/FileSystemTool.h"
#include "base/Logger.h"
#include "base/System.h"
#include "base/Url.h"
#include "base/Utility.h"
#include "printing/AiOPluginHelper.h"
#include "printing/CupsConnection.h"

namespace aio {

namespace {

const char kPpdMimeType[] = "application/pagemaker";
const char kEmptySerialNumber[] = "0000000";

// Gives an empty string when the option is absent, so callers treat an absent option and an empty
// one alike.
std::string OptionOf(const cups_dest_t& dest, const char* name) {
  const char* value = cupsGetOption(name, dest.num_options, dest.options);
  return value ? value : "";
}

// A destination that CUPS really has: no lpoptions instance, no printer discovered on the network
// that CUPS would only set up on first use.
bool IsRealDestination(const cups_dest_t& dest) {
  if (dest.instance != nullptr) return false;
  if (OptionOf(dest, "printer-is-temporary") == "true") return false;
  std::string type = OptionOf(dest, "printer-type");
  // printer-type is a decimal bit mask; text that is not a number parses as 0 and the destination
  // counts as real.
  if (!type.empty() && (std::strtoul(type.c_str(), nullptr, 10) & CUPS_PRINTER_DISCOVERED) != 0) return false;
  return true;
}

// The device URI of a printer straight from the server, for a destination whose list entry lacks it.
std::string GetPrinterUri(http_t* http, const std::string& printer_name) {
  const std::string uri = PrinterUri(printer_name);
  // With no URI for the name there is nothing to ask, so the result is empty.
  if (uri.empty()) return "";
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "device-uri");
  // cupsDoRequest frees the request itself; a null response leaves the result empty.
  ipp_t* response = cupsDoRequest(http, request, "/");
  std::string result;
  if (response != nullptr) {
    ipp_attribute_t* attribute = ippFindAttribute(response, "device-uri", IPP_TAG_URI);
    if (attribute != nullptr && ippGetString(attribute, 0, nullptr) != nullptr) {
      result = ippGetString(attribute, 0, nullptr);
    }
    ippDelete(response);
  }
  return result;
}

std::string ReadContentFromPPD(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives empty text, which makes GetPrinterCapsAndDefaults fail.
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The PPD is text: anything after a NUL byte is not part of it.
  std::string::size_type nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// The attributes a printer check needs: qualification, change times and the server's clock.
const char* const kStateAttributes[] = {"printer-name",         "printer-make-and-model",     "printer-type",
                                        "printer-is-temporary", "printer-config-change-time", "printer-state-change-time",
                                        "printer-up-time"};

// Reads the printer groups of an answer into states (qualifying printers only).
void ReadPrinterStates(ipp_t* response, std::map<std::string, PrinterState>& states) {
  // The attributes of one printer group collect here until flush stores them and resets
  // everything, so no value carries over into the next printer.
  std::string name, make_and_model;
  PrinterState state;
  bool real = true;
  auto flush = [&] {
    // Only named, real printers whose make-and-model passes IsTavexPrinter are stored; a later
    // group with the same name overwrites the earlier one.
    if (!name.empty() && real && !make_and_model.empty() && PrintSystem::IsTavexPrinter(make_and_model)) {
      state.exists = true;
      states[name] = state;
    }
    name.clear();
    make_and_model.clear();
    state = PrinterState();
    real = true;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
    const char* attr_name = ippGetName(attr);
    if (attr_name == nullptr) {  // the separator between two printers
      flush();
      continue;
    }
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) continue;
    const std::string key = attr_name;
    const ipp_tag_t tag = ippGetValueTag(attr);
    // A value is taken only when its tag has the expected kind; anything else leaves the default 0
    // or empty string.
    const bool text = tag == IPP_TAG_NAME || tag == IPP_TAG_TEXT || tag == IPP_TAG_NAMELANG || tag == IPP_TAG_TEXTLANG;
    const char* value = text ? ippGetString(attr, 0, nullptr) : nullptr;
    const bool integer = tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM;
    if (key == "printer-name" && value != nullptr) {
      name = value;
    } else if (key == "printer-make-and-model" && value != nullptr) {
      make_and_model = value;
    } else if (key == "printer-type" && integer) {
      state.printer_type = ippGetInteger(attr, 0);
      if ((state.printer_type & CUPS_PRINTER_DISCOVERED) != 0) real = false;
    } else if (key == "printer-is-temporary" && tag == IPP_TAG_BOOLEAN) {
      if (ippGetBoolean(attr, 0)) real = false;
    } else if (key == "printer-config-change-time" && integer) {
      state.config_change_time = ippGetInteger(attr, 0);
    } else if (key == "printer-state-change-time" && integer) {
      state.state_change_time = ippGetInteger(attr, 0);
    } else if (key == "printer-up-time" && integer) {
      // The server's own clock in seconds, the same clock its change times are counted in.
      state.server_time = ippGetInteger(attr, 0);
    }
  }
  // The last printer group has no separator after it, so it is flushed here.
  flush();
}

// One request: the printer of that name (or every printer when name is null). False when CUPS could
// not be asked; an unknown printer is an empty answer.
bool QueryPrinterStates(const std::string* name, std::map<std::string, PrinterState>& states,
                        const std::atomic<bool>* stop, int stall_limit_ms) {
  // Cleared first, so a failed or empty answer leaves no stale entries behind.
  states.clear();
  CupsConnection http(stop, stall_limit_ms);
  if (http.get() == nullptr) return false;
  ipp_t* request = nullptr;
  if (name != nullptr) {
    const std::string uri = PrinterUri(*name);
    // A name that yields no URI is handled like an unknown printer: true with no states.
    if (uri.empty()) return true;
    request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  } else {
    request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  }
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kStateAttributes) / sizeof(kStateAttributes[0])), nullptr, kStateAttributes);
  ipp_t* response = http.Do(request, "/");
  // The status is read right after the request, before any other libcups call can replace it.
  const ipp_status_t status = cupsLastError();
  std::unique_ptr<ipp_t, void (*)(ipp_t*)> hold(response, ippDelete);
  // NOT_FOUND means an unknown printer, or no printers at all for the full list: an empty answer,
  // not a failure.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return true;
  // Any status above the successful range counts as a failed request.
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    SKY_LOG(warning) << "CUPS: Printer states not read: " << http.Failure() << "; read again at the next look";
    return false;
  }
  ReadPrinterStates(response, states);
  return true;
}

std::mutex& PpdLock() {
  // A function-local static built on first use; it serializes every GetPPD call in the process.
  static std::mutex lock;
  return lock;
}

}  // namespace

PrintBackend* PrintBackend::CreateInstance() { return new PrintBackendCUPS(); }

std::string PrintBackendCUPS::GetConnectionTypeString(const std::string& device_uri) {
  std::string::size_type colon = device_uri.find(':');
  return colon == std::string::npos ? "usb" : device_uri.substr(0, colon);
}

std::string PrintBackendCUPS::GenerateQuenRegisterKey(const std::string& printer_name,
                                                      const std::string& connection_type) {
  if (printer_name.empty()) return "";
  // Mixes the name with this machine's MAC text and the connection type, so the same printer name
  // on another connection or machine gets another key.
  return base::Utility::Md5Generate(printer_name + base::System::GetMacAddress() + connection_type);
}

std::string PrintBackendCUPS::GenerateQuenRetrieveKey(const std::string& register_key) {
  return base::Base64::base64_encode(register_key.data(), static_cast<unsigned int>(register_key.size()));
}

std::string PrintBackendCUPS::GenerateQuenDeleteKey(const std::string& register_key) {
  return base::Ascii85::Encode(register_key.data(), register_key.size());
}

bool PrintBackendCUPS::EnumeratePrinters(std::vector<PrinterBasicInfo>& printers) {
  printers.clear();
  CupsConnection http(Stop(), m_stall_limit_ms);
  if (http.get() == nullptr) {
    SKY_LOG(error) << "CP_CUPS: Error getting printers. Error: cannot connect to " << cupsServer();
    return false;
  }
  cups_dest_t* dests = nullptr;
  // A count of 0 means either no destinations or a failure; cupsLastError tells the two apart.
  int num_dests = cupsGetDests2(http.get(), &dests);
  ipp_status_t error = cupsLastError();
  // A non-zero count is used even when the status reports an error.
  if (num_dests == 0 && error > IPP_STATUS_OK_EVENTS_COMPLETE) {
    cupsFreeDests(num_dests, dests);
    if (error == IPP_STATUS_ERROR_NOT_FOUND) {
      SKY_LOG(debug) << "CP_CUPS: no printer found";
      return true;
    }
    SKY_LOG(error) << "CP_CUPS: Error getting printers. Error: " << http.Failure() << "; they are listed again later";
    return false;
  }

  for (int i = 0; i < num_dests; ++i) {
    const cups_dest_t& dest = dests[i];
    if (!IsRealDestination(dest)) continue;
    std::string make_and_model = OptionOf(dest, "printer-make-and-model");
    if (make_and_model.empty() || !PrintSystem::IsTavexPrinter(make_and_model)) continue;

    PrinterBasicInfo info;
    info.printer_name = dest.name;
    info.is_default = dest.is_default != 0;
    info.printer_description = OptionOf(dest, "printer-info");
    // Without a state CUPS tells nothing about the printer: it counts as offline.
    std::string state = OptionOf(dest, "printer-state");
    // IPP printer states are 3 idle, 4 processing and 5 stopped. "5" or a missing state gives 1
    // (offline); "3" or "4" gives 0.
    info.printer_status = (state.empty() || std::strtol(state.c_str(), nullptr, 10) > IPP_PSTATE_PROCESSING) ? 1 : 0;
    info.options[kDriverNameTagName] = make_and_model;
    info.options[kLocationTagName] = OptionOf(dest, "printer-location");

    std::string device_uri = OptionOf(dest, "device-uri");
    // Costs one extra request per printer whose list entry lacks the device URI.
    if (device_uri.empty()) device_uri = GetPrinterUri(http.get(), info.printer_name);
    if (!device_uri.empty()) {
      std::string connection_type = GetConnectionTypeString(device_uri);
      std::string serial, pid;
      if (AiOPluginHelper::GetServiceNumber(device_uri, serial, pid)) {
        // An empty serial is replaced by kEmptySerialNumber, so the option is present but never
        // empty.
        info.options[kTavexServiceNumberTagName] = serial.empty() ? kEmptySerialNumber : serial;
        info.options[kPrinterPIDTagName] = pid;
      }
      // The keys are written only when a device URI is known, because they depend on its
      // connection type.
      std::string register_key = GenerateQuenRegisterKey(info.printer_name, connection_type);
      info.options[kQuenRegisterKeyTagName] = register_key;
      info.options[kQuenRetrieveKeyTagName] = GenerateQuenRetrieveKey(register_key);
      info.options[kQuenDeleteKeyTagName] = GenerateQuenDeleteKey(register_key);
    }
    printers.push_back(info);
  }
  // The needed strings were copied into each info, so the destination list can be freed here.
  cupsFreeDests(num_dests, dests);
  SKY_LOG(debug) << "CUPS: Enumerated " << printers.size() << " printers. ";
  return true;
}

std::filesystem::path PrintBackendCUPS::GetPPD(const char* printer_name) {
  // The lock covers the whole download, network wait included, so concurrent callers wait their
  // turn.
  std::lock_guard<std::mutex> hold(PpdLock());
  std::filesystem::path path;
  if (printer_name == nullptr || printer_name[0] == '\0') return path;
  if (base::FileSystemTool::GetTempFilePath(path) != base::FileSystemTool::kOk) {
    SKY_LOG(error) << "CUPS: No temporary file for the PPD of " << printer_name;
    return {};
  }
  // Opened without O_CREAT, so the file must already exist at path.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  http_status_t status = HTTP_STATUS_ERROR;
  CupsConnection http(Stop(), m_stall_limit_ms);
  // If either the open or the connection fails, status stays HTTP_STATUS_ERROR and the file is
  // removed below.
  if (fd >= 0 && http.get() != nullptr) {
    // The name is URL-escaped so that spaces or slashes cannot change the resource path.
    std::string resource = "/printers/" + base::Url::Escape(printer_name) + ".ppd";
    status = cupsGetFd(http.get(), resource.c_str(), fd);
  }
  if (fd >= 0) ::close(fd);
  if (status != HTTP_STATUS_OK) {
    base::FileSystemTool::RemoveFile(path);
    return {};
  }
  return path;
}

bool PrintBackendCUPS::GetPrinterCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) {
  SKY_LOG(debug) << "CUPS: Getting caps and defaults for " << printer_name;
  std::filesystem::path path = GetPPD(printer_name.c_str());
  if (path.empty()) {
    SKY_LOG(error) << "CUPS: Failed to get PPD for: " << printer_name;
    return false;
  }
  std::string text = ReadContentFromPPD(path);
  // The temporary file is removed before the text is checked, so it is gone on every path.
  base::FileSystemTool::RemoveFile(path);
  if (text.empty()) return false;
  caps.capabilities = text;
  caps.caps_mime_type = kPpdMimeType;
  // The PPD carries the defaults too, so both defaults fields are left empty.
  caps.defaults.clear();
  caps.defaults_mime_type.clear();
  return true;
}

bool PrintBackendCUPS::IsValidPrinter(const std::string& printer_name) {
  PrinterState state;
  return GetPrinterState(printer_name, state) && state.exists;
}

bool PrintBackendCUPS::GetPrinterState(const std::string& printer_name, PrinterState& state) {
  std::map<std::string, PrinterState> states;
  if (!QueryPrinterStates(&printer_name, states, Stop(), m_stall_limit_ms)) return false;
  // CUPS finds a queue in any letter case; only the exact name counts.
  auto it = states.find(printer_name);
  // An unknown name still answers true, with a default state whose exists is false.
  state = it == states.end() ? PrinterState() : it->second;
  return true;
}

bool PrintBackendCUPS::GetPrinterStates(std::map<std::string, PrinterState>& states) {
  // Replaces the base default, which would enumerate every printer, with one CUPS-Get-Printers
  // request.
  return QueryPrinterStates(nullptr, states, Stop(), m_stall_limit_ms);
}

}  // namespace aio
