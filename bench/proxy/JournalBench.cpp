// The job journal's cost per job life (record before the hand-over, created, spooled, reported,
// done, removed) while 10, 2,000 and 20,000 other jobs are open, beside the journal of the last
// release (every change rewrites one JSON file of all jobs: temporary file, fsync, rename), doing the
// same work in the same folder in the same run. Time is wall-clock; bytes are what the process passed
// to write() and pwrite() (wchar of /proc/self/io), the files' own writes only.
// Ends with RATIO lines (reference cost / our cost).
//   bench_journal [FOLDER]     default: a new folder under $TMPDIR (default /tmp), removed at the end

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <json/json.h>

#include "base/AtomicFile.h"
#include "proxy/JobJournal.h"

namespace {

using aio::JournalEntry;
using Clock = std::chrono::steady_clock;

// The reference: the whole-file JSON store of the last release, as it wrote its file.
class LastReleaseJsonJournal {
 public:
  explicit LastReleaseJsonJournal(const std::filesystem::path& file) : m_file(file) {}
  bool Put(const JournalEntry& entry, bool durable = true) {
    m_entries[entry.job_id] = entry;
    m_dirty = true;
    return durable ? Save() : true;
  }
  bool Remove(const std::string& job_id, bool durable = true) {
    if (m_entries.erase(job_id) == 0) return true;
    m_dirty = true;
    return durable ? Save() : true;
  }
  bool Flush() { return m_dirty ? Save() : true; }

 private:
  bool Save() {
    Json::Value jobs(Json::arrayValue);
    for (const auto& item : m_entries) {
      const JournalEntry& entry = item.second;
      Json::Value value(Json::objectValue);
      value["id"] = entry.job_id;
      value["printer"] = entry.printer_id;
      value["state"] = static_cast<int>(entry.state);
      value["print_job"] = entry.print_job_id;
      if (!entry.print_job_uuid.empty()) value["uuid"] = entry.print_job_uuid;
      value["status"] = entry.status;
      value["reported"] = entry.reported;
      value["watched"] = entry.watched;
      value["sequence"] = static_cast<Json::UInt64>(entry.sequence);
      jobs.append(value);
    }
    Json::Value root(Json::objectValue);
    root["version"] = 1;
    root["jobs"] = jobs;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    m_dirty = false;
    return base::WriteFileAtomically(m_file, Json::writeString(builder, root)) == 0;
  }

  std::filesystem::path m_file;
  bool m_dirty = false;
  std::map<std::string, JournalEntry> m_entries;
};

long long WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Ids shaped like the cloud's and CUPS's own.
std::string Uuid(long long n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-4f1c-4a2b-9c3d-%012llx", n * 2654435761ULL % 0xffffffffULL, n);
  return text;
}

JournalEntry Job(long long n) {
  JournalEntry entry;
  entry.job_id = Uuid(n);
  entry.printer_id = Uuid(n % 7 + 1000000);
  entry.state = JournalEntry::kSpooling;
  entry.status = 1;
  return entry;
}

// One job's life as the job road writes it: durable records around the hand-over, the report and the
// print system's news written with the next durable change, the final report's removal durable.
template <typename Journal>
void Life(Journal& journal, long long n) {
  JournalEntry entry = Job(n);
  journal.Put(entry);
  entry.state = JournalEntry::kCreated;
  entry.print_job_id = static_cast<int>(n % 100000 + 1);
  entry.print_job_uuid = "urn:uuid:" + Uuid(n + 7);
  journal.Put(entry);
  entry.state = JournalEntry::kSpooled;
  entry.status = 2;
  journal.Put(entry);
  entry.reported = true;
  journal.Put(entry, false);
  entry.status = 3;
  entry.reported = false;
  entry.watched = false;
  journal.Put(entry, false);
  journal.Remove(entry.job_id);
}

struct Cost {
  double seconds_per_job = 0;
  double bytes_per_job = 0;
};

template <typename Journal>
Cost Measure(Journal& journal, int open, int lives) {
  for (long long n = 0; n < open; ++n) journal.Put(Job(n), false);
  journal.Flush();
  Life(journal, open);  // warm
  const long long bytes = WrittenBytes();
  const Clock::time_point start = Clock::now();
  for (long long n = 0; n < lives; ++n) Life(journal, open + 1 + n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Cost{seconds / lives, static_cast<double>(WrittenBytes() - bytes) / lives};
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  bool own = false;
  if (argc > 1) {
    folder = argv[1];
    std::filesystem::create_directories(folder);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/skyrelay-journal.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = pattern;
    own = true;
  }
  struct Size {
    int open, ours, reference;
  };
  // Fewer lives where the reference rewrites megabytes per change.
  const Size sizes[] = {{10, 2000, 400}, {2000, 2000, 40}, {20000, 2000, 6}};
  std::string ratios;
  for (const Size& size : sizes) {
    Cost ours, reference;
    {
      aio::JobJournal journal(aio::JobJournal::FileFor(folder, "bench-" + std::to_string(size.open)), 1000000);
      if (!journal.Load()) {
        std::fprintf(stderr, "the journal in %s cannot be used\n", folder.c_str());
        return 1;
      }
      ours = Measure(journal, size.open, size.ours);
    }
    {
      LastReleaseJsonJournal journal(folder / ("last-release-" + std::to_string(size.open) + ".json"));
      reference = Measure(journal, size.open, size.reference);
    }
    std::printf("journal with %d open jobs: ours %.3f ms and %.0f bytes per job (%d lives), "
                "last release's JSON journal %.3f ms and %.0f bytes per job (%d lives)\n",
                size.open, ours.seconds_per_job * 1e3, ours.bytes_per_job, size.ours,
                reference.seconds_per_job * 1e3, reference.bytes_per_job, size.reference);
    char line[256];
    std::snprintf(line, sizeof line, "RATIO journal_time_per_job_%d %.2f\nRATIO journal_bytes_per_job_%d %.2f\n",
                  size.open, reference.seconds_per_job / ours.seconds_per_job, size.open,
                  reference.bytes_per_job / ours.bytes_per_job);
    ratios += line;
  }
  std::fputs(ratios.c_str(), stdout);
  if (own) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
