#include "printing/PrintWatchersCUPS.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/Logger.h"
#include "base/MessageLoop.h"
#include "base/Utility.h"
#include "printing/PrintSystemCUPS.h"

namespace aio {

namespace {

// Posts task after delay_ms on the current loop, to run only while generation still holds the value
// it has now.
void PostGuarded(const std::shared_ptr<uint64_t>& generation, std::function<void()> task, int delay_ms) {
  base::MessageLoop* loop = base::MessageLoop::Current();
  if (loop == nullptr) return;
  uint64_t expected = *generation;
  loop->PostDelayedTask(base::Callback([generation, expected, task] {
                          if (*generation == expected) task();
                        }),
                        delay_ms);
}

}  // namespace

// ---- PrintServerWatcherCUPS ----

PrintServerWatcherCUPS::PrintServerWatcherCUPS(PrintSystemCUPS* print_system)
    : m_print_system(print_system), m_generation(std::make_shared<uint64_t>(0)) {}

PrintServerWatcherCUPS::~PrintServerWatcherCUPS() {
  m_delegate = nullptr;
  ++*m_generation;
}

bool PrintServerWatcherCUPS::StartWatching(Delegate* delegate) {
  ++*m_generation;  // ends a sequence of an earlier start
  m_delegate = delegate;
  m_printers_hash = GetPrintersHash();
  PostGuarded(m_generation, [this] { CheckForUpdates(); }, m_print_system->periods().print_server_poll_ms);
  return true;
}

bool PrintServerWatcherCUPS::StopWatching() {
  m_delegate = nullptr;
  ++*m_generation;
  return true;
}

void PrintServerWatcherCUPS::CheckForUpdates() {
  if (m_delegate == nullptr) return;
  std::shared_ptr<uint64_t> generation = m_generation;
  const uint64_t current = *generation;
  std::string hash = GetPrintersHash();
  if (hash != m_printers_hash) {
    m_printers_hash = hash;
    m_delegate->OnPrinterAdded();
    // The delegate may have stopped or deleted this watcher.
    if (*generation != current) return;
  }
  PostGuarded(m_generation, [this] { CheckForUpdates(); }, m_print_system->periods().print_server_poll_ms);
}

std::string PrintServerWatcherCUPS::GetPrintersHash() {
  std::vector<PrinterBasicInfo> printers;
  m_print_system->EnumeratePrinters(printers);
  std::vector<std::string> names;
  for (const PrinterBasicInfo& printer : printers) names.push_back(printer.printer_name);
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += name;
  return base::Utility::Md5Generate(all);
}

// ---- PrinterWatcherCUPS ----

PrinterWatcherCUPS::PrinterWatcherCUPS(PrintSystemCUPS* print_system, const std::string& printer_name)
    : m_printer_name(printer_name),
      m_print_system(print_system),
      m_lock(std::make_shared<std::recursive_mutex>()),
      m_generation(std::make_shared<uint64_t>(0)) {}

PrinterWatcherCUPS::~PrinterWatcherCUPS() { StopWatching(); }

bool PrinterWatcherCUPS::StartWatching(Delegate* delegate) {
  std::lock_guard<std::recursive_mutex> hold(*m_lock);
  if (m_delegate != nullptr) StopWatching();
  ++*m_generation;
  m_delegate = delegate;
  // CUPS's change times before the PPD: a change after this look moves them on.
  PrinterState state;
  const std::string key = m_print_system->GetPrinterState(m_printer_name, state) ? SettingsKey(state) : "";
  m_settings_hash = GetSettingsHash();
  m_settings_key = m_settings_hash.empty() ? "" : key;
  m_print_system->AddJobCheck(m_generation, [this] { return JobCheck(); });
  m_print_system->AddPrinterCheck(m_generation, [this] { return PrinterCheck(); }, true);
  return true;
}

bool PrinterWatcherCUPS::StopWatching() {
  std::lock_guard<std::recursive_mutex> hold(*m_lock);
  m_delegate = nullptr;
  ++*m_generation;
  return true;
}

void PrinterWatcherCUPS::JobStatusUpdate() { JobCheck(); }

void PrinterWatcherCUPS::PrinterUpdate() { PrinterCheck(); }

bool PrinterWatcherCUPS::JobCheck() {
  std::shared_ptr<std::recursive_mutex> lock = m_lock;
  std::lock_guard<std::recursive_mutex> hold(*lock);
  if (m_delegate == nullptr) return false;
  m_delegate->OnJobChanged();
  return true;
}

bool PrinterWatcherCUPS::PrinterCheck() {
  std::shared_ptr<uint64_t> generation = m_generation;
  std::shared_ptr<std::recursive_mutex> lock = m_lock;
  const uint64_t current = *generation;
  std::lock_guard<std::recursive_mutex> hold(*lock);
  if (m_delegate == nullptr) return false;
  PrinterState state;
  const bool asked = m_print_system->GetPrinterState(m_printer_name, state);
  // Only a successful listing that lacks the printer means it is gone; a CUPS failure never does.
  if (asked && !state.exists && m_print_system->LastUpdateSucceeded()) {
    std::string name = m_printer_name;
    m_delegate->OnPrinterDeleted();
    SKY_LOG(debug) << "CUPS: Printer deleted: " << name;
    return false;
  }
  // The PPD is fetched again only when CUPS says the queue may have changed or the cached record did.
  const std::string key = asked ? SettingsKey(state) : std::string();
  if (!key.empty() && key == m_settings_key) return true;
  // A digest that can't be made (CUPS unreachable) is no change: the next check tries again.
  std::string hash = GetSettingsHash();
  if (hash.empty()) return true;
  m_settings_key = key;
  if (hash != m_settings_hash) {
    m_settings_hash = hash;
    std::string name = m_printer_name;
    m_delegate->OnPrinterChanged();
    SKY_LOG(debug) << "CUPS: Printer update detected for: " << name;
    if (*generation != current) return false;
  }
  return true;
}

// Every field of the record the cloud is sent takes part (the tags too), and what else a change of
// the printer must be noticed for.
std::string PrinterWatcherCUPS::RecordText(const PrinterBasicInfo& info) {
  return info.printer_name + info.printer_description + "printer-status=" +
         PrintSystem::Status(static_cast<unsigned int>(info.printer_status)) +
         "tsn=" + info.OptionValue(kTavexServiceNumberTagName, "") + "is-default=" + (info.is_default ? "true" : "false") +
         "location=" + info.OptionValue(kLocationTagName, "") +
         "drivername=" + info.OptionValue(kDriverNameTagName, "");
}

std::string PrinterWatcherCUPS::SettingsKey(const PrinterState& state) {
  PrinterBasicInfo info;
  if (state.config_change_time <= 0 || state.state_change_time <= 0 ||
      !m_print_system->GetPrinterInfo(m_printer_name, info)) {
    return "";
  }
  // CUPS keeps the times in seconds: a change within the second of a look could keep them as they
  // are, so the times are trusted only once the server's clock has moved past them.
  const long server_time = state.server_time > 0 ? state.server_time : static_cast<long>(std::time(nullptr));
  if (server_time <= std::max(state.config_change_time, state.state_change_time) + 1) return "";
  return RecordText(info) + "config=" + std::to_string(state.config_change_time) +
         "state=" + std::to_string(state.state_change_time);
}

bool PrinterWatcherCUPS::GetCurrentPrinterInfo(PrinterBasicInfo& info) {
  return m_print_system->GetPrinterInfo(m_printer_name, info);
}

bool PrinterWatcherCUPS::GetCapsAndDefaults(const std::string&, PrinterCapsAndDefaults& caps) {
  return m_print_system->GetPrinterCapsAndDefaults(m_printer_name, caps);
}

std::string PrinterWatcherCUPS::GetSettingsHash() {
  PrinterBasicInfo info;
  PrinterCapsAndDefaults caps;
  if (!m_print_system->GetPrinterInfo(m_printer_name, info) ||
      !m_print_system->GetPrinterCapsAndDefaults(m_printer_name, caps)) {
    return "";
  }
  std::string text = RecordText(info) + caps.capabilities + caps.caps_mime_type + caps.defaults +
                     caps.defaults_mime_type;
  return base::Utility::Md5Generate(text);
}

}  // namespace aio
