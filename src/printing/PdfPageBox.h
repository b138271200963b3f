#ifndef SKYRELAY_PRINTING_PDFPAGEBOX_H
#define SKYRELAY_PRINTING_PDFPAGEBOX_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace aio {

// The look into a PDF itself (qpdf): whether the first page's media box (inherited from the page
// tree when the page has none) is wider than high; the page's rotation is not consulted. A document
// with no pages or no rectangle for a box is portrait. False with why in error when the document
// cannot be read. The work may grow faster than the document (qpdf rebuilds a damaged one's
// cross-reference table): the connector runs it only in the bounded helper skyrelay-pdfbox.
bool FirstPageIsLandscape(std::FILE* file, bool& landscape, std::string& error);
bool FirstPageIsLandscape(const char* data, std::size_t size, bool& landscape, std::string& error);

}  // namespace aio

#endif  // SKYRELAY_PRINTING_PDFPAGEBOX_H
