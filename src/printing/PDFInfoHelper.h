#ifndef SKYRELAY_PRINTING_PDFINFOHELPER_H
#define SKYRELAY_PRINTING_PDFINFOHELPER_H

#include <atomic>
#include <string>

#include "base/BoundedHelper.h"

namespace aio {

class PDFInfoHelper {
 public:
  // True when the first page's media box (inherited from the page tree when the page has none) is
  // wider than high. The page's rotation is not consulted. A file that can't be read, isn't a PDF or
  // has no pages counts as portrait. The look runs in the document reader (skyrelay-pdfbox, a
  // process of its own within the reader's bounds, killed past them or when stop turns true), so
  // that no document holds this process: one past the bounds counts as portrait too (one warning
  // says so).
  static bool IsLandscapePDF(const std::string& path, const std::atomic<bool>* stop = nullptr);

  // The reader program (empty: skyrelay-pdfbox beside this executable) and its bounds, for the
  // whole process. An ordinary document takes milliseconds.
  struct Reader {
    std::string program;
    base::HelperBounds bounds{std::chrono::seconds(4), 2, 512};
  };
  static void SetReader(const Reader& reader);
};

extern const char kPaperA4Borderless[];      // "A4Borderless"
extern const char kPaperLetterBorderless[];  // "LetterBorderless"

// The paper to choose for a non-image document when the job asks for automatic paper:
// kPaperA4Borderless when width and height (points) are within 5 points of A4 (595 x 842), else
// kPaperLetterBorderless.
std::string BorderlessPaperForSize(double width, double height);
// The same for the system's default paper (libpaper: PAPERSIZE, PAPERCONF, /etc/papersize); US
// Letter when none is configured or it can't be read.
std::string GetUserDefaultPaperSize();

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PDFINFOHELPER_H
