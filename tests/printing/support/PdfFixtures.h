#ifndef SKYRELAY_TESTS_PRINTING_SUPPORT_PDFFIXTURES_H
#define SKYRELAY_TESTS_PRINTING_SUPPORT_PDFFIXTURES_H

#define POINTERHOLDER_TRANSITION 4

#include <fstream>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace testsupport {

// Writes a small PDF made with qpdf. page_box: the first page's /MediaBox ("" for none);
// tree_box: the page tree's /MediaBox, which pages inherit ("" for none); pages: how many pages;
// padding: the first page's content, that many bytes of comment lines, as they are (a large document).
inline void WritePdf(const std::string& path, const std::string& page_box, const std::string& tree_box = "",
                     int pages = 1, size_t padding = 0) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int i = 0; i < pages; ++i) {
    std::string dict = "<< /Type /Page /Resources << >>";
    if (!page_box.empty() && i == 0) dict += " /MediaBox " + page_box;
    dict += " >>";
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(dict));
    if (padding > 0 && i == 0) {
      std::string content;
      while (content.size() < padding) content += "% padding that makes the document large\n";
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    }
    helper.addPage(QPDFPageObjectHelper(page), false);
  }
  if (!tree_box.empty()) pdf.getRoot().getKey("/Pages").replaceKey("/MediaBox", QPDFObjectHandle::parse(tree_box));
  QPDFWriter writer(pdf, path.c_str());
  writer.setCompressStreams(false);
  writer.write();
}

// A damaged but readable PDF: a small valid one with a landscape page, followed by comment lines
// up to size bytes. Its end no longer says where its cross-reference table is, so a reader rebuilds
// the table from the whole file.
inline void WriteDamagedPdf(const std::string& path, size_t size) {
  WritePdf(path, "[0 0 842 595]");
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string line = "% a comment line that leaves the document readable but damaged\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  for (size_t written = 0; written < size; written += block.size()) out << block;
}

}  // namespace testsupport

#endif  // SKYRELAY_TESTS_PRINTING_SUPPORT_PDFFIXTURES_H
