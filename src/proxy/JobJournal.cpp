#include "proxy/JobJournal.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include <json/json.h>

#include "base/AtomicFile.h"
#include "base/FileSystemTool.h"
#include "base/Logger.h"

namespace aio {

namespace {

const int kJournalVersion = 1;
const size_t kMaxJournalBytes = 16 * 1024 * 1024;

const char* GetEnv(const char* name) { return std::getenv(name); }

bool ReadWhole(const std::filesystem::path& file, std::string& text, bool& missing) {
  missing = false;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    missing = true;
    return true;
  }
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxJournalBytes) return false;
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return false;
  text.resize(static_cast<size_t>(size));
  const size_t read = text.empty() ? 0 : std::fread(&text[0], 1, text.size(), in);
  std::fclose(in);
  return read == text.size();
}

bool ParseEntry(const Json::Value& value, JournalEntry& entry) {
  if (!value.isObject() || !value["id"].isString() || value["id"].asString().empty() ||
      !value["printer"].isString() || !value["state"].isInt() || !value["print_job"].isInt() ||
      !value["status"].isInt() || !value["reported"].isBool() || !value["watched"].isBool() ||
      !value["sequence"].isUInt64()) {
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
  // Absent in files of earlier versions: no lower bound then.
  entry.spooling_since = value["since"].isInt64() ? value["since"].asInt64() : 0;
  return true;
}

}  // namespace

JobJournal::JobJournal(const std::filesystem::path& file, size_t max_entries)
    : m_file(file), m_max_entries(max_entries == 0 ? 1 : max_entries) {}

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
  return folder / (name + ".json");
}

bool JobJournal::Load() {
  m_entries.clear();
  if (m_file.empty()) return true;
  std::string text;
  bool missing = false;
  bool ok = ReadWhole(m_file, text, missing);
  if (ok && missing) return true;
  Json::Value root;
  if (ok) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject() &&
         root["version"] == kJournalVersion && root["jobs"].isArray();
  }
  std::map<std::string, JournalEntry> entries;
  if (ok) {
    for (const Json::Value& value : root["jobs"]) {
      JournalEntry entry;
      if (!ParseEntry(value, entry)) {
        ok = false;
        break;
      }
      if (entry.sequence >= m_next_sequence) m_next_sequence = entry.sequence + 1;
      entries[entry.job_id] = entry;
    }
  }
  if (!ok) {
    // Keep what was there for a person to look at; start afresh rather than stop printing.
    std::filesystem::path aside = m_file;
    aside += ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::error_code ec;
    std::filesystem::rename(m_file, aside, ec);
    SKY_LOG(error) << "The job journal " << m_file.string() << " cannot be read; it was moved to "
                   << aside.string() << (ec ? " (the move failed: " + ec.message() + ")" : "");
    return false;
  }
  m_entries.swap(entries);
  return true;
}

const JournalEntry* JobJournal::Find(const std::string& job_id) const {
  auto it = m_entries.find(job_id);
  return it == m_entries.end() ? nullptr : &it->second;
}

bool JobJournal::Put(JournalEntry entry, bool durable) {
  auto it = m_entries.find(entry.job_id);
  if (it == m_entries.end() && Full()) return false;
  entry.sequence = it != m_entries.end() ? it->second.sequence : m_next_sequence++;
  m_entries[entry.job_id] = entry;
  m_dirty = true;
  return durable ? Save() : true;
}

bool JobJournal::Remove(const std::string& job_id, bool durable) {
  if (m_entries.erase(job_id) == 0) return true;
  m_dirty = true;
  return durable ? Save() : true;
}

bool JobJournal::Flush() { return m_dirty ? Save() : true; }

std::vector<JournalEntry> JobJournal::EntriesOf(const std::string& printer_id) const {
  std::vector<JournalEntry> entries;
  for (const auto& item : m_entries) {
    if (item.second.printer_id == printer_id) entries.push_back(item.second);
  }
  return entries;
}

std::set<int> JobJournal::PrintJobIds() const {
  std::set<int> ids;
  for (const auto& item : m_entries) {
    if (item.second.print_job_id > 0) ids.insert(item.second.print_job_id);
  }
  return ids;
}

bool JobJournal::Save() {
  if (m_file.empty()) {
    m_dirty = false;
    return true;
  }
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
    if (entry.spooling_since != 0) value["since"] = static_cast<Json::Int64>(entry.spooling_since);
    jobs.append(value);
  }
  Json::Value root(Json::objectValue);
  root["version"] = kJournalVersion;
  root["jobs"] = jobs;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  if (m_file.has_parent_path() && base::FileSystemTool::EnsureFolder(m_file.parent_path(), 0700) != 0) {
    SKY_LOG(error) << "The folder of the job journal cannot be made: " << m_file.parent_path().string();
    return false;
  }
  const int error = base::WriteFileAtomically(m_file, Json::writeString(builder, root));
  if (error != 0) {
    SKY_LOG(error) << "The job journal " << m_file.string() << " cannot be written: " << std::strerror(error);
    return false;
  }
  m_dirty = false;
  return true;
}

}  // namespace aio
