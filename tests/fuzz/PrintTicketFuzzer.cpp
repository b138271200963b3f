// A cloud job's ticket into CUPS options. The first input line is the document's content type, the
// second its tags (separated by ","), the rest the ticket.

#include <map>

#include "fuzz/FuzzSupport.h"
#include "printing/PrintSystemCUPS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::vector<std::string> parts = fuzz::Split(fuzz::Text(data, size), '\n', 3);
  aio::JobItem item;
  item.content_type = parts[0];
  item.tags = fuzz::Split(parts[1], ',', 4);
  item.ticket = parts[2];
  item.title = parts[2];
  std::map<std::string, std::string> options;
  aio::PrintSystemCUPS::BuildPrintOptions(
      item, [&](const std::string& name) { return name.size() % 3 == 0; }, [&] { return parts[1].size() % 2 == 1; }, [] { return std::string("A4"); }, options);
  aio::PrintSystemCUPS::SanitizeJobTitle(item.title);
  aio::PrintSystemCUPS::PpdOptionNames(parts[2]);
  return 0;
}
