#ifndef SKYRELAY_PRINTING_PRINTWATCHERSCUPS_H
#define SKYRELAY_PRINTING_PRINTWATCHERSCUPS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "printing/PrintSystem.h"

namespace aio {

class PrintSystemCUPS;

// Watches the set of qualifying printers (the print system's cache) and reports a change of names.
class PrintServerWatcherCUPS : public PrintSystem::PrintServerWatcher {
 public:
  explicit PrintServerWatcherCUPS(PrintSystemCUPS* print_system);
  ~PrintServerWatcherCUPS() override;

  bool StartWatching(Delegate* delegate) override;
  bool StopWatching() override;

  void CheckForUpdates();
  // MD5 variant of the sorted printer names, concatenated.
  std::string GetPrintersHash();

 private:
  PrintSystemCUPS* m_print_system;
  Delegate* m_delegate = nullptr;
  std::string m_printers_hash;
  // Every StartWatching, StopWatching and the destructor move it on; a pending task runs only while
  // it still holds the value it was posted with.
  std::shared_ptr<uint64_t> m_generation;
};

// Watches one printer: its jobs (a regular call to read their state), its settings and whether it
// still exists.
class PrinterWatcherCUPS : public PrintSystem::PrinterWatcher {
 public:
  PrinterWatcherCUPS(PrintSystemCUPS* print_system, const std::string& printer_name);
  ~PrinterWatcherCUPS() override;

  bool StartWatching(Delegate* delegate) override;
  bool StopWatching() override;
  bool GetCurrentPrinterInfo(PrinterBasicInfo& info) override;
  bool GetCapsAndDefaults(const std::string& printer_name, PrinterCapsAndDefaults& caps) override;

  // One job check and one printer check; the print system's shared timers run them while watching.
  void JobStatusUpdate();
  void PrinterUpdate();
  // MD5 variant of the watched settings; empty when the record or the capabilities can't be read.
  std::string GetSettingsHash();

 private:
  // The checks; false when this watcher's sequence ends.
  bool JobCheck();
  bool PrinterCheck();
  // The cached record's part of the digest.
  static std::string RecordText(const PrinterBasicInfo& info);
  // What the digest depends on short of the PPD: the cached record and CUPS's change times. Empty
  // when they can't tell (no times, or a change too recent to be sure of).
  std::string SettingsKey(const PrinterState& state);

  std::string m_printer_name;
  Delegate* m_delegate = nullptr;
  PrintSystemCUPS* m_print_system;
  std::string m_settings_hash;
  // The key m_settings_hash was last made under; empty: make the digest at the next check.
  std::string m_settings_key;
  // Held by the checks around their delegate calls and by StopWatching. It lives beside the
  // generation, so a delegate may stop or even delete the watcher from inside a call.
  std::shared_ptr<std::recursive_mutex> m_lock;
  std::shared_ptr<uint64_t> m_generation;
};

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PRINTWATCHERSCUPS_H
