/*
 * Reads the first page's media box with qpdf, from an open file or from memory, and tells whether
 * it is wider than high; both entry points share Look and differ only in how the document is
 * opened.
 */
#include "printing/PdfPageBox.h"

// qpdf 11: use std::shared_ptr throughout, without the PointerHolder transition warnings.
#define POINTERHOLDER_TRANSITION 4

#include <cmath>
#include <exception>
#include <functional>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace aio {

namespace {

bool Look(const std::function<void(QPDF&)>& open, bool& landscape, std::string& error) {
  landscape = false;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    open(pdf);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    // No pages, or no rectangular box, still count as success with landscape false: portrait, not
    // an error.
    if (pages.empty()) return true;
    QPDFObjectHandle box = pages.front().getAttribute("/MediaBox", false);
    if (!box.isRectangle()) return true;
    QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
    // The absolute differences work whichever way the corners are given: [0 842 595 0] gives width
    // 595 and height 842, portrait.
    landscape = std::fabs(r.urx - r.llx) > std::fabs(r.ury - r.lly);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace

bool FirstPageIsLandscape(std::FILE* file, bool& landscape, std::string& error) {
  return Look([file](QPDF& pdf) { pdf.processFile("the document", file, false); }, landscape, error);
}

bool FirstPageIsLandscape(const char* data, std::size_t size, bool& landscape, std::string& error) {
  return Look([data, size](QPDF& pdf) { pdf.processMemoryFile("the document", data, size); }, landscape, error);
}

}  // namespace aio
