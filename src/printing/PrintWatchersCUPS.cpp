#include "printing/PrintWatchersCUPS.h"

#include <algorithm>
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
  m_settings_hash = GetSettingsHash();
  const CupsPeriods& periods = m_print_system->periods();
  PostGuarded(m_generation, [this] { JobStatusUpdate(); }, periods.job_status_poll_ms);
  PostGuarded(m_generation, [this] { PrinterUpdate(); }, periods.printer_first_check_ms);
  return true;
}

bool PrinterWatcherCUPS::StopWatching() {
  std::lock_guard<std::recursive_mutex> hold(*m_lock);
  m_delegate = nullptr;
  ++*m_generation;
  return true;
}

void PrinterWatcherCUPS::JobStatusUpdate() {
  std::shared_ptr<uint64_t> generation = m_generation;
  std::shared_ptr<std::recursive_mutex> lock = m_lock;
  const uint64_t current = *generation;
  {
    std::lock_guard<std::recursive_mutex> hold(*lock);
    if (m_delegate == nullptr) return;
    m_delegate->OnJobChanged();
    if (*generation != current) return;  // stopped from inside the call; this may be gone too
  }
  PostGuarded(generation, [this] { JobStatusUpdate(); }, m_print_system->periods().job_status_poll_ms);
}

void PrinterWatcherCUPS::PrinterUpdate() {
  std::shared_ptr<uint64_t> generation = m_generation;
  std::shared_ptr<std::recursive_mutex> lock = m_lock;
  const uint64_t current = *generation;
  {
    std::lock_guard<std::recursive_mutex> hold(*lock);
    if (m_delegate == nullptr) return;
    // Only a successful listing that lacks the printer means it is gone; a CUPS failure never does.
    bool exists = true;
    if (m_print_system->LastUpdateSucceeded()) m_print_system->CheckPrinterExists(m_printer_name, exists);
    if (!exists) {
      std::string name = m_printer_name;
      m_delegate->OnPrinterDeleted();
      SKY_LOG(debug) << "CUPS: Printer deleted: " << name;
      return;
    }
    // A digest that can't be made (CUPS unreachable) is no change: the next check tries again.
    std::string hash = GetSettingsHash();
    if (!hash.empty() && hash != m_settings_hash) {
      m_settings_hash = hash;
      std::string name = m_printer_name;
      m_delegate->OnPrinterChanged();
      SKY_LOG(debug) << "CUPS: Printer update detected for: " << name;
      if (*generation != current) return;
    }
  }
  PostGuarded(generation, [this] { PrinterUpdate(); }, m_print_system->periods().printer_poll_ms);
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
  std::string text = info.printer_name + info.printer_description + "printer-status=" +
                     (info.printer_status == 0 ? "true" : "false") + "tsn=" +
                     info.OptionValue(kTavexServiceNumberTagName, "") + "is-default=" +
                     (info.is_default ? "true" : "false") + caps.capabilities + caps.caps_mime_type + caps.defaults +
                     caps.defaults_mime_type;
  return base::Utility::Md5Generate(text);
}

}  // namespace aio
