/*
 * Matches tags by exact name or as name=value, and walks a job's documents with one cursor:
 * GetFirstItem resets it and GetNextItem advances it, while AddItem and RemoveAll park it at the
 * end, since changing the vector can invalidate it.
 */
#include "printing/JobItem.h"

namespace aio {

bool JobItem::HasTag(const std::string& name) const {
  if (name.empty()) return false;
  for (const std::string& tag : tags) {
    if (tag == name) return true;
    std::string::size_type equals = tag.find('=');
    // Only the key before '=' must equal name: for name "duplex", "duplex=long" matches but
    // "duplexx=1" does not.
    if (equals != std::string::npos && tag.compare(0, equals, name) == 0 && equals == name.size()) return true;
  }
  return false;
}

void PrintJobInfo::AddItem(const JobItem& item) {
  m_items.push_back(item);
  m_cursor = m_items.end();
}

bool PrintJobInfo::GetFirstItem(JobItem& item) {
  m_cursor = m_items.begin();
  if (m_cursor == m_items.end()) return false;
  item = *m_cursor;
  return true;
}

bool PrintJobInfo::GetNextItem(JobItem& item) {
  if (m_cursor == m_items.end()) return false;
  ++m_cursor;
  if (m_cursor == m_items.end()) return false;
  item = *m_cursor;
  return true;
}

void PrintJobInfo::RemoveAll() {
  m_items.clear();
  m_cursor = m_items.end();
}

}  // namespace aio
