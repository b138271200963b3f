// The look into a document: the first page's box of a PDF, as the document reader takes it. The run
// bounds the time of each input (tests/fuzz/run), as the connector bounds the reader's.

#include "fuzz/FuzzSupport.h"
#include "printing/PdfPageBox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool landscape = false;
  std::string error;
  aio::FirstPageIsLandscape(reinterpret_cast<const char*>(data), size, landscape, error);
  return 0;
}
