/*
 * Builds PDFs that look scanned. Each page's text is first written as a real one-page PDF in
 * Helvetica, rendered by poppler to 8-bit grey pixels, and only those pixels are then embedded as
 * an image drawn over the whole page. text_page and the image page both use page_height, so each
 * picture page has the size of the text page it came from. The object references assume objects
 * are numbered from 1 in list order.
 */
#include "scanned_pdf.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "extract_fixtures.h"

namespace tarnwick::testing {

namespace {

constexpr int kWidth = 360;
constexpr int kLineHeight = 30;
constexpr double kDpi = 300.0;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A 20-point margin above and below plus 30 points per line: two lines give 40 + 60 = 100 points,
// and empty text gives 40.
int page_height(const std::string& text) {
  return 40 + kLineHeight * static_cast<int>(lines_of(text).size());
}

// The page as a one-page PDF of real text.
std::string text_page(const std::string& text) {
  const int height = page_height(text);
  std::string content = "BT /F1 20 Tf";
  // The first baseline sits one line height below the top margin: for height 100 the lines go at y
  // = 50, then 20.
  int y = height - 20 - kLineHeight;
  for (const std::string& line : lines_of(text)) {
    content += " 1 0 0 1 20 " + std::to_string(y) + " Tm (" + line + ") Tj";
    y -= kLineHeight;
  }
  content += " ET";
  // Objects in order: 1 catalog, 2 page tree, 3 page, 4 contents, 5 font.
  return pdf_from_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(kWidth) + " " +
           std::to_string(height) + "] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// The page's grey pixels, row after row, and their size.
struct Picture {
  std::string pixels;
  int width = 0;
  int height = 0;
};

Picture picture_of(const std::string& text) {
  const std::string pdf = text_page(text);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) throw std::runtime_error("the text page could not be read back");
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  // At 300 dpi a 360-point-wide page becomes 360 / 72 * 300 = 1500 pixels wide.
  const poppler::image image = renderer.render_page(page.get(), kDpi, kDpi);
  Picture out;
  out.width = image.width();
  out.height = image.height();
  // Rows are copied one by one because bytes_per_row can exceed the width, and only width bytes
  // are kept, so the image stream is packed row after row.
  for (int row = 0; row < out.height; ++row) {
    out.pixels.append(image.const_data() + static_cast<std::ptrdiff_t>(row) * image.bytes_per_row(),
                      static_cast<std::size_t>(out.width));
  }
  return out;
}

}  // namespace

std::string make_scanned_pdf(const std::vector<std::string>& pages) {
  // Object 2, the page tree, stays empty until every page's object number is known.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const std::string& text : pages) {
    // Each page adds three objects numbered first, first + 1 and first + 2: the first page gets 3,
    // 4 and 5, since two objects come before it.
    const int first = static_cast<int>(objects.size()) + 1;  // page, contents, picture
    const int height = page_height(text);
    const Picture picture = picture_of(text);
    // The cm matrix stretches the unit image square to the full page, so the picture fills the
    // MediaBox whatever its pixel count.
    const std::string draw =
        "q " + std::to_string(kWidth) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im1 Do Q";
    kids += std::to_string(first) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(kWidth) +
                      " " + std::to_string(height) + "] /Resources << /XObject << /Im1 " +
                      std::to_string(first + 2) + " 0 R >> >> /Contents " +
                      std::to_string(first + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw +
                      "\nendstream");
    objects.push_back(
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(picture.width) + " /Height " +
        std::to_string(picture.height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
        std::to_string(picture.pixels.size()) + " >>\nstream\n" + picture.pixels + "\nendstream");
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return pdf_from_objects(objects);
}

}  // namespace tarnwick::testing
