#ifndef SKYRELAY_PROXY_PROXYOPTIONS_H
#define SKYRELAY_PROXY_PROXYOPTIONS_H

#include <algorithm>
#include <functional>
#include <string>

#include "talk/TalkOptions.h"

namespace aio {

class PrintSystem;

// What the print proxy core takes from its surroundings: the e-mail print service's address, the
// intervals of its timers (tests shorten them) and the print system it drives. The process wiring
// fills it from config.xml; the defaults are the connector's own values.
struct ProxyOptions {
  // Base URL of the maker's e-mail print service, asked afresh for every request. Unset or empty:
  // no e-mail print requests are made.
  std::function<std::string()> eprint_service_url;

  // From a printer's shutdown notice to its removal from the backend.
  int printer_remove_delay_ms = 2000;
  // Delay of the first switch from push to polling in the process (later switches are immediate).
  int switch_to_pulling_delay_ms = 30000;
  // A registration run that could not list the cloud's printers or register every local printer is
  // repeated after a pause that starts here and doubles with each failed run up to the maximum.
  // A printer update, delete or e-mail print registration that fails is tried again on the same
  // back-off.
  int registration_retry_delay_ms = 5000;
  int registration_retry_max_delay_ms = 300000;
  // The e-mail print settings the user interface shows are asked for again no more often than this
  // per printer, however often the page asks; a tagged job that changes them fetches them at once.
  int eprint_refresh_interval_ms = 60000;
  // How often a surplus cloud printer (a second one of the same name) is checked for being drained.
  int surplus_printer_check_ms = 60000;
  // The cloud's printers are listed again this long after a registration run, so that one deleted
  // at the cloud is registered again while push brings nothing for it.
  int registration_check_interval_ms = 600000;
  // A printer a registration run registers takes jobs at once; its heavier start-up work follows in
  // batches: startup_work_batch printers every startup_work_interval_ms while the run goes on, then
  // four times as many per batch, batch after batch, once it has ended.
  int startup_work_batch = 4;
  int startup_work_interval_ms = 1000;
  // A served printer missing from this many cloud lists in a row, spanning at least this long (and
  // never answered that the cloud has no such printer), is retired: its queue is registered again.
  int printer_missing_lists = 3;
  int printer_missing_ms = 1200000;
  // A call refused for the token is confirmed by asking for the printer list, on the registration
  // back-off; the user is signed out only when this many confirmations in a row, spanning at least
  // this long, are refused as well.
  int refusal_confirmations = 3;
  int refusal_min_ms = 60000;

  // Polling: one check of all printers every slices_per_round * slice_ms, rounds checks per period.
  int pulling_slice_ms = 500;
  int pulling_slices_per_round = 60;
  int pulling_rounds = 10;

  // The job road. Folder of the job journals (one file per proxy id); empty: the connector's own
  // folder (JobJournal::DefaultFolder). The journal keeps at most journal_max_entries jobs; while it
  // is full no new job is taken (it stays queued at the cloud), and places that come free go to the
  // printers in the order they began to wait.
  std::string journal_folder;
  size_t journal_max_entries = 2000;
  // A job whose download fails is tried again on the printer's own timer, retry_delay_ms later,
  // doubling up to retry_max_delay_ms. A passing failure of the cloud (5xx, 408, 429, a dropped
  // connection, a time-out, an error page) and a wait for this machine (an unreachable print system,
  // a full disk) are tried again for as long as they last: the job stays queued at the cloud
  // meanwhile. An answer that may not change (404, 410, another refusal) ends the job "error" after
  // download_max_tries such tries; one that cannot change (too large, a malformed URL, a type never
  // printed) at once. A status report that fails
  // (or waits for its record to reach the disk) is sent again with the same back-off until the cloud
  // accepts it, or answers that it has no such job.
  int download_max_tries = 5;
  int retry_delay_ms = 5000;
  int retry_max_delay_ms = 300000;
  // Status checks that find a spooled job neither on its printer nor by its job URI before it is
  // given up as "error".
  int job_missing_max_checks = 3;
  // How long an aborted job stays watched for a late completion.
  int aborted_watch_ms = 300000;
  // How often the jobs of gone printers are looked at while no printer is served to settle them.
  int kept_jobs_watch_ms = 5000;
  // Bound of the per-job retry records a printer keeps in memory.
  size_t max_tracked_jobs = 1000;
  // Test hooks: called right after the print system made the job (recorded, no document yet), and
  // right after it took the document, before that is recorded.
  std::function<void(const std::string& job_id)> on_created;
  std::function<void(const std::string& job_id)> on_spooled;

  // Makes the print system when the service starts; unset: PrintSystem::CreateInstance.
  std::function<PrintSystem*()> create_print_system;

  // The push client: XMPP server, CA bundle, time-outs, web proxy.
  talk_service::TalkOptions talk;
  // Namespace of the push channels: the notifier subscribes push_channel + "/proxy/" + proxy id,
  // sent by push_channel.
  std::string push_channel = "cloudprint.google.com";
};

// A pause that starts at first_ms and doubles with each failure up to max_ms (never below first_ms).
class RetryBackoff {
 public:
  RetryBackoff(int first_ms, int max_ms) : m_first(first_ms), m_max(max_ms) {}
  // The pause before try number tries + 1 after tries failures (tries from 1 on).
  static int After(int first_ms, int max_ms, int tries) {
    const long long first = std::max(1, first_ms);
    const long long max = std::max<long long>(first, max_ms);
    long long delay = first;
    for (int i = 1; i < tries && delay < max; ++i) delay *= 2;
    return static_cast<int>(std::min(delay, max));
  }
  // The pause before the next try; the one after it is twice as long.
  int Take() { return After(m_first, m_max, ++m_tries); }
  void Reset() { m_tries = 0; }

 private:
  int m_first;
  int m_max;
  int m_tries = 0;
};

}  // namespace aio

#endif  // SKYRELAY_PROXY_PROXYOPTIONS_H
