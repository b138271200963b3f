#include "proxy/JobJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include <json/json.h>
#include <sqlite3.h>

#include "base/AtomicFile.h"
#include "base/FileSystemTool.h"
#include "base/LogText.h"
#include "base/Logger.h"

namespace aio {

namespace {

const int kSchemaVersion = 1;
// Exactly what this release makes; a database with anything else in it is not ours to trust.
const char* const kJobsTable =
    "CREATE TABLE jobs(job_id TEXT PRIMARY KEY NOT NULL, printer_id TEXT NOT NULL, state INTEGER NOT NULL, "
    "print_job_id INTEGER NOT NULL, print_job_uuid TEXT NOT NULL, status INTEGER NOT NULL, "
    "reported INTEGER NOT NULL, watched INTEGER NOT NULL, sequence INTEGER NOT NULL, "
    "spooling_since INTEGER NOT NULL) STRICT, WITHOUT ROWID";
const char* const kMetaTable =
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) STRICT, WITHOUT ROWID";
const char* const kColumns =
    "job_id, printer_id, state, print_job_id, print_job_uuid, status, reported, watched, sequence, spooling_since";
// Set in the same transaction that writes the entries of the earlier release's file.
const char* const kJsonTakenOver = "json_taken_over";

const int kJsonVersion = 1;
const size_t kMaxJsonBytes = 16 * 1024 * 1024;
// A job id, printer id or uuid is a few dozen bytes; a longer text is not a journal's.
const size_t kMaxTextBytes = 4096;

const char* GetEnv(const char* name) { return std::getenv(name); }

bool Fits(const JournalEntry& entry) {
  return !entry.job_id.empty() && entry.job_id.size() <= kMaxTextBytes && entry.printer_id.size() <= kMaxTextBytes &&
         entry.print_job_uuid.size() <= kMaxTextBytes && entry.state >= JournalEntry::kSpooling &&
         entry.state <= JournalEntry::kLastState;
}

// What SQLite says of a file that is not (or no longer) a database it can read.
bool Damaged(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

std::filesystem::path WithSuffix(const std::filesystem::path& file, const std::string& suffix) {
  std::filesystem::path path = file;
  path += suffix;
  return path;
}

bool Exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "<file>.<tag>-<time>", not yet taken.
std::filesystem::path AsideName(const std::filesystem::path& file, const char* tag = "corrupt") {
  const std::string stamp = "." + std::string(tag) + "-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::filesystem::path aside = WithSuffix(file, stamp);
  for (int n = 1; Exists(aside) || Exists(WithSuffix(aside, "-wal")); ++n) {
    aside = WithSuffix(file, stamp + "." + std::to_string(n));
  }
  return aside;
}

// Opens a regular file without following a final symbolic link (and without waiting on a FIFO).
// -1 with errno set otherwise; ELOOP for a link.
int OpenRegular(const std::filesystem::path& path, int flags, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string OpenError(int error) {
  return error == ELOOP    ? std::string("it is a symbolic link, which is never followed")
         : error == EINVAL ? std::string("it is not a regular file")
         : error == EFBIG  ? std::string("it is larger than a journal can be")
                           : std::string(std::strerror(error));
}

// 0 with the whole file in text, else the errno that stopped it (ENOENT: no file, ELOOP: a link,
// EFBIG: larger than a journal can be).
int ReadOpened(int fd, std::string& text);

int ReadWhole(const std::filesystem::path& file, std::string& text) {
  const int fd = OpenRegular(file, O_RDONLY);
  if (fd < 0) return errno;
  const int error = ReadOpened(fd, text);
  ::close(fd);
  return error;
}

int ReadOpened(int fd, std::string& text) {
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : static_cast<unsigned long long>(st.st_size) > kMaxJsonBytes ? EFBIG : 0;
  if (error == 0) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (error == 0 && done < text.size()) {
      const ssize_t n = ::read(fd, &text[done], text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  return error;
}

bool ParseEntry(const Json::Value& value, JournalEntry& entry) {
  if (!value.isObject() || !value["id"].isString() || value["id"].asString().empty() ||
      !value["printer"].isString() || !value["state"].isInt() || !value["print_job"].isInt() ||
      !value["status"].isInt() || !value["reported"].isBool() || !value["watched"].isBool() ||
      !value["sequence"].isUInt64() || (value.isMember("uuid") && !value["uuid"].isString())) {
    return false;
  }
  const int state = value["state"].asInt();
  if (state < JournalEntry::kSpooling || state > JournalEntry::kCreated) return false;
  entry.job_id = value["id"].asString();
  entry.printer_id = value["printer"].asString();
  entry.state = static_cast<JournalEntry::State>(state);
  entry.print_job_id = value["print_job"].asInt();
  entry.print_job_uuid = value["uuid"].isString() ? value["uuid"].asString() : std::string();
  entry.status = value["status"].asInt();
  entry.reported = value["reported"].asBool();
  entry.watched = value["watched"].asBool();
  entry.sequence = value["sequence"].asUInt64();
  return Fits(entry) && entry.sequence <= static_cast<std::uint64_t>(INT64_MAX);
}

// The entries of the earlier release's file: {"version": 1, "jobs": [...]}.
bool ParseJson(const std::string& text, std::vector<JournalEntry>& entries) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value root;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject() ||
      root["version"] != kJsonVersion || !root["jobs"].isArray()) {
    return false;
  }
  for (const Json::Value& value : root["jobs"]) {
    JournalEntry entry;
    if (!ParseEntry(value, entry)) return false;
    entries.push_back(entry);
  }
  return true;
}

bool TextColumn(sqlite3_stmt* row, int column, std::string& out) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return false;
  const int bytes = sqlite3_column_bytes(row, column);
  if (bytes < 0 || static_cast<size_t>(bytes) > kMaxTextBytes) return false;
  const unsigned char* text = sqlite3_column_text(row, column);
  if (text == nullptr && bytes > 0) return false;
  out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
  return true;
}

bool IntColumn(sqlite3_stmt* row, int column, sqlite3_int64 low, sqlite3_int64 high, sqlite3_int64& out) {
  if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(row, column);
  return out >= low && out <= high;
}

// One row of the jobs table (columns in kColumns order); false for a row this release never writes.
bool ReadRow(sqlite3_stmt* row, JournalEntry& entry) {
  sqlite3_int64 state, print_job_id, status, reported, watched, sequence, since;
  if (!TextColumn(row, 0, entry.job_id) || !TextColumn(row, 1, entry.printer_id) ||
      !IntColumn(row, 2, JournalEntry::kSpooling, JournalEntry::kLastState, state) ||
      !IntColumn(row, 3, INT_MIN, INT_MAX, print_job_id) || !TextColumn(row, 4, entry.print_job_uuid) ||
      !IntColumn(row, 5, INT_MIN, INT_MAX, status) || !IntColumn(row, 6, 0, 1, reported) ||
      !IntColumn(row, 7, 0, 1, watched) || !IntColumn(row, 8, 0, INT64_MAX, sequence) ||
      !IntColumn(row, 9, INT64_MIN, INT64_MAX, since)) {
    return false;
  }
  entry.state = static_cast<JournalEntry::State>(state);
  entry.print_job_id = static_cast<int>(print_job_id);
  entry.status = static_cast<int>(status);
  entry.reported = reported != 0;
  entry.watched = watched != 0;
  entry.sequence = static_cast<std::uint64_t>(sequence);
  return Fits(entry);
}

// Finalizes the statement when it leaves the scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

JobJournal::JobJournal(const std::filesystem::path& file, size_t max_entries)
    : m_file(file), m_max_entries(max_entries == 0 ? 1 : max_entries), m_loaded(file.empty()) {}

JobJournal::~JobJournal() { Close(); }

std::filesystem::path JobJournal::DefaultFolder() {
  using base::FileSystemTool;
  return FileSystemTool::FolderPath(::geteuid() == 0 ? FileSystemTool::Folder::kData
                                                     : FileSystemTool::Folder::kLogPerUser,
                                    &GetEnv);
}

std::filesystem::path JobJournal::FileFor(const std::filesystem::path& folder, const std::string& proxy_id) {
  // Outside text never becomes a path of its own: anything but letters, digits, '-' and '_' is
  // written as %XX.
  std::string name = "jobs-";
  for (unsigned char c : proxy_id) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return folder / (name + ".db");
}

std::string JobJournal::ReadFileBeside(const std::filesystem::path& file, std::string& text) {
  text.clear();
  const int fd = OpenRegular(file, O_RDONLY);
  if (fd < 0) return errno == ENOENT ? std::string() : OpenError(errno);
  // Only a file of ours, as the journal's own: one that another user made could mislead the connector.
  std::string why = base::FileSystemTool::FileDistrust(fd, 0600);
  if (why.empty()) {
    const int error = ReadOpened(fd, text);
    if (error != 0) why = OpenError(error);
  } else {
    why = "it " + why;
  }
  ::close(fd);
  return why;
}

int JobJournal::SetAsideFile(const std::filesystem::path& file, const char* tag, std::filesystem::path& aside) {
  aside = AsideName(file, tag);
  return ::rename(file.c_str(), aside.c_str()) == 0 ? 0 : errno;
}

bool JobJournal::Load() {
  Close();
  m_entries.clear();
  m_pending.clear();
  m_json_taken_over.clear();
  m_unsaved.clear();
  m_fresh_only = false;
  m_next_sequence = 1;
  m_failure_logged = false;
  m_loaded = m_file.empty();
  if (m_file.empty()) return true;
  bool set_aside = false;
  const bool attached = Attach(set_aside);
  if (!attached) {
    // What is on disk is not known (a busy or unreadable database): nothing may be taken yet. With
    // nothing on disk (a full disk where the file cannot even be made) the journal is known to be
    // empty; only its writes fail, and are tried again.
    m_entries.clear();
    m_pending.clear();
    m_loaded = NothingOnDisk();
    return false;
  }
  m_loaded = true;
  const bool taken_over = TakeOverJsonFile();
  return !set_aside && taken_over;
}

bool JobJournal::Attach(bool& set_aside) {
  std::map<std::string, JournalEntry> rows;
  Opened opened = Open();
  if (opened == Opened::kOk) opened = ReadRows(rows);
  if (opened == Opened::kUnreadable) {
    // Keep what was there for a person to look at; start afresh rather than stop printing.
    SetAsideDatabase("corrupt", "cannot be read");
    set_aside = true;
    rows.clear();
    opened = Open();
    // The entries this run knows were written to the file set aside: all of them go to the new one.
    for (const auto& item : m_entries) m_pending.insert(item.first);
  }
  if (opened != Opened::kOk) {
    Close();
    return false;
  }
  // A file put in place of the one this run wrote is never merged: its ended jobs would come back.
  if (m_fresh_only) rows.clear();
  for (auto& row : rows) {
    if (m_entries.count(row.first) != 0 || m_pending.count(row.first) != 0) continue;  // this run knows better
    if (row.second.sequence >= m_next_sequence) m_next_sequence = row.second.sequence + 1;
    m_entries.emplace(row.first, std::move(row.second));
  }
  m_failure_logged = false;
  return true;
}

bool JobJournal::PrepareFile() {
  if (m_file.has_parent_path() && base::FileSystemTool::EnsureFolder(m_file.parent_path(), 0700) != 0) {
    Fail("its folder cannot be made");
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st;
    const std::filesystem::path beside = WithSuffix(m_file, suffix);
    if (::lstat(beside.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      Fail((beside.string() + " is a symbolic link or not a regular file, and is never used").c_str());
      return false;
    }
  }
  // Made here, so that it is private from the first byte on; SQLite gives -wal and -shm its mode.
  bool created = true;
  int fd = OpenRegular(m_file, O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = OpenRegular(m_file, O_RDWR);
  }
  if (fd < 0) {
    Fail(("it cannot be opened: " + OpenError(errno)).c_str());
    return false;
  }
  // Only a file of ours: one that another user made would let them read and change the journal.
  std::string distrust = base::FileSystemTool::FileDistrust(fd, 0600);
  ::close(fd);
  if (!distrust.empty()) {
    Fail(("it " + distrust).c_str());
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path path = WithSuffix(m_file, suffix);
    const int beside = OpenRegular(path, O_RDWR);
    if (beside < 0 && errno == ENOENT) continue;
    distrust = beside < 0 ? "cannot be opened: " + OpenError(errno) : base::FileSystemTool::FileDistrust(beside, 0600);
    if (beside >= 0) ::close(beside);
    if (!distrust.empty()) {
      Fail((path.string() + " " + distrust).c_str());
      return false;
    }
  }
  if (created && m_file.has_parent_path()) {
    // The new name itself must survive a power loss.
    const int folder = ::open(m_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  return true;
}

JobJournal::Opened JobJournal::Open() {
  if (m_db != nullptr) return Opened::kOk;
  if (!PrepareFile()) return Opened::kFailed;
  int rc = sqlite3_open_v2(m_file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    Fail("it cannot be opened");
    return Opened::kFailed;
  }
  struct stat st;
  if (::stat(m_file.c_str(), &st) != 0) {
    Fail("it is gone as soon as it was opened");
    return Opened::kFailed;
  }
  m_device = st.st_dev;
  m_inode = st.st_ino;
  m_wal_device = 0;
  m_wal_inode = 0;
  sqlite3_extended_result_codes(m_db, 1);
  // The file is data, never code: no schema function with side effects, no writes to the schema.
  sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_busy_handler(m_db, &JobJournal::BusyWait, this);
  // For a new file only: a change rewrites one page of a few rows, and every page goes to the WAL
  // and then into the file.
  if (!Run("PRAGMA page_size=1024")) return Opened::kFailed;

  auto failed = [this](int code, const char* what) {
    if (Damaged(code)) return Opened::kUnreadable;
    Fail(what);
    return Opened::kFailed;
  };
  {
    Statement mode;
    rc = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode=WAL", -1, &mode.stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(mode.stmt);
    if (rc != SQLITE_ROW) return failed(rc, "it cannot be switched to WAL mode");
    const unsigned char* now = sqlite3_column_text(mode.stmt, 0);
    if (now == nullptr || std::strcmp(reinterpret_cast<const char*>(now), "wal") != 0) {
      Fail("it cannot be switched to WAL mode");
      return Opened::kFailed;
    }
  }
  // A commit is on the disk before it returns: a durable change survives a power loss.
  if (!Run("PRAGMA synchronous=FULL")) return Opened::kFailed;

  int version = -1;
  std::vector<std::string> schema;
  {
    Statement pragma;
    rc = sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &pragma.stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(pragma.stmt);
    if (rc != SQLITE_ROW) return failed(rc, "it cannot be read");
    version = sqlite3_column_int(pragma.stmt, 0);
    Statement list;
    rc = sqlite3_prepare_v2(m_db, "SELECT sql FROM sqlite_schema ORDER BY name", -1, &list.stmt, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      if ((rc = sqlite3_step(list.stmt)) != SQLITE_ROW) break;
      const unsigned char* sql = sqlite3_column_text(list.stmt, 0);
      schema.push_back(sql == nullptr ? std::string() : reinterpret_cast<const char*>(sql));
    }
    if (rc != SQLITE_DONE) return failed(rc, "it cannot be read");
  }
  if (schema.empty() && version == 0) {
    const std::string create = std::string("BEGIN IMMEDIATE;") + kJobsTable + ";" + kMetaTable +
                               ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT";
    if (!Run(create.c_str())) {
      if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      return Opened::kFailed;
    }
  } else if (version != kSchemaVersion || schema != std::vector<std::string>{kJobsTable, kMetaTable}) {
    return Opened::kUnreadable;
  }
  const std::string put = std::string("INSERT OR REPLACE INTO jobs(") + kColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?)";
  if (sqlite3_prepare_v3(m_db, put.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &m_put, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(m_db, "DELETE FROM jobs WHERE job_id=?", -1, SQLITE_PREPARE_PERSISTENT, &m_remove,
                         nullptr) != SQLITE_OK) {
    Fail("its statements cannot be prepared");
    return Opened::kFailed;
  }
  NoteWal();
  return Opened::kOk;
}

JobJournal::Opened JobJournal::ReadRows(std::map<std::string, JournalEntry>& entries) {
  Statement rows;
  const std::string select = std::string("SELECT ") + kColumns + " FROM jobs";
  int rc = sqlite3_prepare_v2(m_db, select.c_str(), -1, &rows.stmt, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    if ((rc = sqlite3_step(rows.stmt)) != SQLITE_ROW) break;
    JournalEntry entry;
    if (!ReadRow(rows.stmt, entry)) return Opened::kUnreadable;
    entries[entry.job_id] = std::move(entry);
  }
  if (rc == SQLITE_DONE) return Opened::kOk;
  if (Damaged(rc)) return Opened::kUnreadable;
  Fail("it cannot be read");
  return Opened::kFailed;
}

void JobJournal::Close() {
  sqlite3_finalize(m_put);
  sqlite3_finalize(m_remove);
  m_put = m_remove = nullptr;
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

int JobJournal::BusyWait(void* journal, int count) {
  JobJournal& self = *static_cast<JobJournal*>(journal);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) self.m_busy_since = now;
  if (self.m_stopping && self.m_stopping->load() && self.m_stop_seen == std::chrono::steady_clock::time_point{}) {
    self.m_stop_seen = now;
  }
  // A stop is not held up by another process's lock for longer than a short grace: what is not
  // written stays for the next start, which learns it again.
  const bool stop_over = self.m_stop_seen != std::chrono::steady_clock::time_point{} &&
                         now - self.m_stop_seen >= std::chrono::milliseconds(kStopWaitMs);
  if (stop_over || now - self.m_busy_since >= std::chrono::milliseconds(kBusyWaitMs)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

void JobJournal::NoteWal() {
  struct stat st;
  if (m_wal_inode != 0 || ::stat(WithSuffix(m_file, "-wal").c_str(), &st) != 0) return;
  m_wal_device = st.st_dev;
  m_wal_inode = st.st_ino;
}

void JobJournal::SetAsideDatabase(const char* tag, const std::string& why) {
  // Closed as it is: no checkpoint carries the WAL into the damaged file.
  if (m_db != nullptr) sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  Close();
  const std::filesystem::path aside = AsideName(m_file, tag);
  std::string problem;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path from = WithSuffix(m_file, suffix);
    if (::rename(from.c_str(), WithSuffix(aside, suffix).c_str()) != 0 && errno != ENOENT) {
      problem += " (" + from.string() + " cannot be moved: " + std::strerror(errno) + ")";
    }
  }
  SKY_LOG(error) << "The job journal " << m_file.string() << " " << why << "; it was moved to " << aside.string()
                 << problem;
}

bool JobJournal::TakeOverJsonFile() {
  if (m_file.extension() != ".db") return true;
  std::filesystem::path json = m_file;
  json.replace_extension(".json");
  // The last release wrote its file through "<file>.XXXXXX" (mkstemp) and a rename; a kill in between
  // left that file for good. Nothing reads it: it goes with the takeover.
  if (base::RemoveLeftoverTemporaryFiles(json) > 0) {
    SKY_LOG(info) << "Temporary files of the last release's job journal were removed beside " << json.string();
  }
  std::string text;
  const int error = ReadWhole(json, text);
  if (error == ENOENT) return true;
  if (m_db != nullptr) {
    // Written here already; only its removal did not happen.
    Statement done;
    if (sqlite3_prepare_v2(m_db, "SELECT 1 FROM meta WHERE key=?", -1, &done.stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(done.stmt, 1, kJsonTakenOver, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(done.stmt) == SQLITE_ROW) {
      std::error_code ignored;
      std::filesystem::remove(json, ignored);
      return true;
    }
  }
  if (error == ELOOP) {
    SKY_LOG(error) << "The job journal " << json.string() << " of an earlier release is not read: "
                   << OpenError(error);
    return false;
  }
  std::vector<JournalEntry> entries;
  if (error != 0 || !ParseJson(text, entries)) {
    const std::filesystem::path aside = AsideName(json);
    std::error_code ec;
    std::filesystem::rename(json, aside, ec);
    SKY_LOG(error) << "The job journal " << json.string() << " of an earlier release cannot be read"
                   << (error != 0 ? ": " + OpenError(error) : std::string()) << "; it was moved to "
                   << aside.string() << (ec ? " (the move failed: " + ec.message() + ")" : "");
    return false;
  }
  size_t taken = 0;
  for (JournalEntry& entry : entries) {
    // A row the database holds was written after the file.
    if (m_entries.count(entry.job_id) != 0) continue;
    if (entry.sequence >= m_next_sequence) m_next_sequence = entry.sequence + 1;
    m_pending.insert(entry.job_id);
    m_entries[entry.job_id] = std::move(entry);
    ++taken;
  }
  m_json_taken_over = json;
  SKY_LOG(info) << "The job journal " << json.string() << " of an earlier release is taken over (" << taken
                << " jobs)";
  return Write();
}

const JournalEntry* JobJournal::Find(const std::string& job_id) const {
  auto it = m_entries.find(job_id);
  return it == m_entries.end() ? nullptr : &it->second;
}

bool JobJournal::Put(JournalEntry entry, bool durable) {
  if (!Fits(entry)) {
    SKY_LOG(error) << "Job " << base::LogText(entry.job_id, 64) << " cannot be recorded in the job journal: "
                   << "a text of it is longer than a journal row holds";
    return false;
  }
  auto it = m_entries.find(entry.job_id);
  if (it == m_entries.end()) {
    if (Full()) return false;
    // A new entry uses up a place granted to its printer.
    auto granted = m_granted.find(entry.printer_id);
    if (granted != m_granted.end() && --granted->second.places == 0) m_granted.erase(granted);
  }
  entry.sequence = it != m_entries.end() ? it->second.sequence : m_next_sequence++;
  m_pending.insert(entry.job_id);
  if (durable) m_unsaved.insert(entry.job_id);
  m_entries[entry.job_id] = std::move(entry);
  return durable ? Write() : true;
}

bool JobJournal::Remove(const std::string& job_id, bool durable) {
  if (m_entries.erase(job_id) == 0) return true;
  m_pending.insert(job_id);
  if (durable) m_unsaved.insert(job_id);
  ShareRoom();
  return durable ? Write() : true;
}

bool JobJournal::Flush() { return Write(); }

std::vector<JournalEntry> JobJournal::EntriesOf(const std::string& printer_id) const {
  std::vector<JournalEntry> entries;
  for (const auto& item : m_entries) {
    if (item.second.printer_id == printer_id) entries.push_back(item.second);
  }
  return entries;
}

std::vector<JournalEntry> JobJournal::Entries() const {
  std::vector<JournalEntry> entries;
  for (const auto& item : m_entries) entries.push_back(item.second);
  return entries;
}

size_t JobJournal::Taken() {
  size_t taken = m_entries.size();
  for (auto it = m_granted.begin(); it != m_granted.end();) {
    if (it->second.alive && !it->second.alive()) {
      it = m_granted.erase(it);
      continue;
    }
    taken += it->second.places;
    ++it;
  }
  return taken;
}

bool JobJournal::HasRoomFor(const std::string& printer_id) {
  if (m_granted.count(printer_id) != 0) return true;
  return m_waiters.empty() && Taken() < m_max_entries;
}

bool JobJournal::IsWaitingForRoom(const std::string& printer_id) const {
  for (const Waiter& waiter : m_waiters) {
    if (waiter.printer_id == printer_id) return true;
  }
  return false;
}

void JobJournal::WaitForRoom(const std::string& printer_id, const std::function<bool()>& wake,
                             const std::function<bool()>& alive) {
  if (m_granted.count(printer_id) != 0 || IsWaitingForRoom(printer_id)) return;  // keeps its turn
  m_waiters.push_back(Waiter{printer_id, wake, alive});
  ShareRoom();  // room may have come back meanwhile
}

void JobJournal::ReleaseRoom(const std::string& printer_id) {
  if (m_granted.erase(printer_id) != 0) ShareRoom();
}

void JobJournal::ShareRoom() {
  size_t taken = Taken();
  while (taken < m_max_entries && !m_waiters.empty()) {
    const Waiter waiter = m_waiters.front();
    m_waiters.pop_front();
    // A printer that is gone gives its turn to the next one.
    if (!waiter.wake || !waiter.wake()) continue;
    Grant& grant = m_granted[waiter.printer_id];
    ++grant.places;
    grant.alive = waiter.alive;
    ++taken;
  }
}

bool JobJournal::NothingOnDisk() const {
  for (const char* suffix : {"", "-wal"}) {
    struct stat st;
    if (::lstat(WithSuffix(m_file, suffix).c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0)) {
      return false;
    }
  }
  return true;
}

bool JobJournal::StillAtPath() {
  struct stat st;
  if (::stat(m_file.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode) return false;
  // The -wal holds the commits not yet carried into the file: one removed takes them with it.
  NoteWal();
  if (m_wal_inode == 0) return true;
  return ::stat(WithSuffix(m_file, "-wal").c_str(), &st) == 0 && st.st_dev == m_wal_device &&
         st.st_ino == m_wal_inode;
}

bool JobJournal::CheckFiles() {
  if (m_file.empty() || m_db == nullptr || StillAtPath()) return true;
  return Write();
}

bool JobJournal::Write() {
  if (m_file.empty()) {
    m_pending.clear();
    m_unsaved.clear();
    return true;
  }
  if (m_db != nullptr && !StillAtPath()) {
    // Removed or replaced while open: what was written there is lost to the next start, and what is
    // there now (an older copy) must not come back. Every entry this run knows goes to a fresh file,
    // and nothing is told before it is there.
    SetAsideDatabase("replaced", "is no longer the file that was opened (removed or replaced while running)");
    SKY_LOG(error) << "The job journal's " << m_entries.size() << " jobs are written to a fresh "
                   << m_file.string();
    m_fresh_only = true;
    for (const auto& item : m_entries) {
      m_pending.insert(item.first);
      m_unsaved.insert(item.first);
    }
  }
  if (m_pending.empty() && m_json_taken_over.empty()) return true;
  bool set_aside = false;
  if (m_db == nullptr && !Attach(set_aside)) return false;
  if (!Run("BEGIN IMMEDIATE")) return false;
  int rc = SQLITE_OK;
  for (const std::string& job_id : m_pending) {
    auto it = m_entries.find(job_id);
    sqlite3_stmt* stmt = it == m_entries.end() ? m_remove : m_put;
    sqlite3_bind_text(stmt, 1, job_id.data(), static_cast<int>(job_id.size()), SQLITE_STATIC);
    if (it != m_entries.end()) {
      const JournalEntry& entry = it->second;
      sqlite3_bind_text(stmt, 2, entry.printer_id.data(), static_cast<int>(entry.printer_id.size()), SQLITE_STATIC);
      sqlite3_bind_int(stmt, 3, entry.state);
      sqlite3_bind_int(stmt, 4, entry.print_job_id);
      sqlite3_bind_text(stmt, 5, entry.print_job_uuid.data(), static_cast<int>(entry.print_job_uuid.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(stmt, 6, entry.status);
      sqlite3_bind_int(stmt, 7, entry.reported ? 1 : 0);
      sqlite3_bind_int(stmt, 8, entry.watched ? 1 : 0);
      sqlite3_bind_int64(stmt, 9, static_cast<sqlite3_int64>(entry.sequence));
      sqlite3_bind_int64(stmt, 10, 0);  // a column no release reads any more
    }
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE) break;
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK && !m_json_taken_over.empty()) {
    const std::string mark = std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('") + kJsonTakenOver + "', 1)";
    rc = sqlite3_exec(m_db, mark.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Fail("a change cannot be written");
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    // A damaged file is found and set aside when the next write opens it again.
    if (Damaged(rc)) Close();
    return false;
  }
  m_pending.clear();
  m_unsaved.clear();
  m_fresh_only = false;
  m_failure_logged = false;
  NoteWal();
  if (!m_json_taken_over.empty()) {
    std::error_code ec;
    std::filesystem::remove(m_json_taken_over, ec);
    if (ec) {
      SKY_LOG(error) << "The job journal " << m_json_taken_over.string()
                     << " of an earlier release was taken over but cannot be removed: " << ec.message();
    }
    m_json_taken_over.clear();
  }
  return true;
}

bool JobJournal::Run(const char* sql) {
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  Fail("it cannot be written");
  return false;
}

void JobJournal::Fail(const char* what) {
  // Said once until the journal works again: a full disk is not news at every job.
  if (!m_failure_logged) {
    SKY_LOG(error) << "The job journal " << m_file.string() << " cannot be used, " << what
                   << (m_db != nullptr ? std::string(": ") + sqlite3_errmsg(m_db) : std::string());
    m_failure_logged = true;
  }
}

}  // namespace aio
