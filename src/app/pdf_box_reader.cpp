// skyrelay-pdfbox: looks at the first page's box of one PDF, in a process of its own so that a
// document whose reading never ends or eats memory (a damaged one makes qpdf rebuild its
// cross-reference table) can be stopped without touching the connector.
//
//   skyrelay-pdfbox CPU_SECONDS MEMORY_MIB   (the document on standard input, a regular file)
//
// Limits itself and gives up every privilege before it reads the document (base/HelperChild.h),
// then writes "A landscape" or "A portrait", or "E text" when the document cannot be read. Exit
// status 0 when it answered.
#include <cstdio>
#include <string>

#include "base/HelperChild.h"
#include "printing/PdfPageBox.h"

int main(int argc, char** argv) {
  if (!base::helper::Begin(argc, argv, "skyrelay-pdfbox", 0, "skyrelay-pdfbox CPU_SECONDS MEMORY_MIB < document")) {
    return argc == 3 ? 1 : 2;
  }
  std::FILE* document = ::fdopen(0, "rb");
  if (document == nullptr) {
    base::helper::WriteLine('E', "cannot read the document");
    return 1;
  }
  bool landscape = false;
  std::string error;
  if (!aio::FirstPageIsLandscape(document, landscape, error)) {
    base::helper::WriteLine('E', error.c_str());
    return 1;
  }
  base::helper::WriteLine('A', landscape ? "landscape" : "portrait");
  std::fflush(stdout);
  return 0;
}
