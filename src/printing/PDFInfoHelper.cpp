#include "printing/PDFInfoHelper.h"

// qpdf 11: use std::shared_ptr throughout, without the PointerHolder transition warnings.
#define POINTERHOLDER_TRANSITION 4

#include <paper.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "base/Logger.h"

namespace aio {

const char kPaperA4Borderless[] = "A4Borderless";
const char kPaperLetterBorderless[] = "LetterBorderless";

bool PDFInfoHelper::IsLandscapePDF(const std::string& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.empty()) return false;
    QPDFObjectHandle box = pages.front().getAttribute("/MediaBox", false);
    if (!box.isRectangle()) return false;
    QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
    return std::fabs(r.urx - r.llx) > std::fabs(r.ury - r.lly);
  } catch (const std::exception& e) {
    SKY_LOG(warning) << "Could not read the page box of " << path << ": " << e.what();
    return false;
  }
}

std::string BorderlessPaperForSize(double width, double height) {
  if (std::fabs(width - 595) <= 5 && std::fabs(height - 842) <= 5) return kPaperA4Borderless;
  return kPaperLetterBorderless;
}

std::string GetUserDefaultPaperSize() {
  double width = 612, height = 792;
  if (paperinit() == 0) {
    char* name = systempapername();
    if (name != nullptr) {
      const struct paper* info = paperinfo(name);
      if (info != nullptr) {
        width = paperpswidth(info);
        height = paperpsheight(info);
      }
      std::free(name);
    }
    paperdone();
  }
  return BorderlessPaperForSize(width, height);
}

}  // namespace aio
