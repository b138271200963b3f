#ifndef SKYRELAY_PRINTING_JOBITEM_H
#define SKYRELAY_PRINTING_JOBITEM_H

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace aio {

// One downloaded document of a cloud job, as it is handed to the print system.
struct JobItem {
  boost::filesystem::path file_path;
  std::string content_type;
  std::string ticket;
  std::string ticket_content_type;
  std::string title;
  std::vector<std::string> tags;

  // True when a tag equals name, or is name followed by "=" and a value. Exact, case-sensitive.
  bool HasTag(const std::string& name) const;
};

// The documents of one cloud job.
class PrintJobInfo {
 public:
  PrintJobInfo() : m_cursor(m_items.end()) {}
  PrintJobInfo(const PrintJobInfo& other) : m_items(other.m_items), m_cursor(m_items.end()) {}
  PrintJobInfo& operator=(const PrintJobInfo& other) {
    m_items = other.m_items;
    m_cursor = m_items.end();
    return *this;
  }

  void AddItem(const JobItem& item);
  bool GetFirstItem(JobItem& item);
  bool GetNextItem(JobItem& item);
  void RemoveAll();

 private:
  std::vector<JobItem> m_items;
  std::vector<JobItem>::iterator m_cursor;
};

}  // namespace aio

// Receives the outcome of every step of the job road. Objects are never deleted through it.
class IErrorHandler {
 public:
  virtual void OnError(int source, int code) = 0;

 protected:
  ~IErrorHandler() = default;
  int m_source = 0;
};

enum {
  ERROR_SOURCE_PRINT_JOB = 1,
  ERROR_SOURCE_PRINTER = 2,
  ERROR_SOURCE_PROXY_BACKEND = 4,
};

enum {
  PROXY_ERR_NONE = 0,
  PROXY_ERR_POLL_JOBS = 0x200,
  PROXY_ERR_DOWNLOAD_JOB = 0x201,
  PROXY_ERR_FETCH_TICKET = 0x202,
  PROXY_ERR_FETCH_DATA = 0x203,
  PROXY_ERR_SPOOL_JOB = 0x204,
  PROXY_ERR_TEMP_FILE = 0x301,
};

#endif  // SKYRELAY_PRINTING_JOBITEM_H
