#ifndef SKYRELAY_PRINTING_PDFINFOHELPER_H
#define SKYRELAY_PRINTING_PDFINFOHELPER_H

#include <string>

namespace aio {

class PDFInfoHelper {
 public:
  // True when the first page's media box (inherited from the page tree when the page has none) is
  // wider than high. The page's rotation is not consulted. A file that can't be read, isn't a PDF or
  // has no pages counts as portrait.
  static bool IsLandscapePDF(const std::string& path);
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
