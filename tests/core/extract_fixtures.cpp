/*
 * Builds reader test inputs at run time. write_zip gives libzip a buffer it owns for each member
 * and sets each member to stored or deflated. make_pdf lays out a catalog, a page tree, a font,
 * then a page and a content stream for each entry and an optional information dictionary, and
 * hands them to pdf_from_objects. pdf_from_objects numbers the objects from 1, records each one's
 * byte offset and writes the cross-reference table and trailer from those offsets. run_program
 * starts a program without a shell and turns its end into an exit status or -1.
 */
#include "extract_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarnwick::testing {

// ZIP_TRUNCATE replaces any archive already at the path; each libzip failure is thrown as a
// runtime_error.
void write_zip(const std::filesystem::path& path, const Members& members, bool store) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : members) {
    // libzip copies nothing until zip_close, so the buffers must outlive it:
    // give it its own copy.
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    // The final 1 hands ownership of the malloc'd copy to libzip, which frees it.
    zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    // The index from zip_file_add selects the member; a flags value of 0 leaves libzip's default
    // compression level.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                             store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // libzip writes the archive only when zip_close runs, so a write error surfaces here.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

namespace {

// Backslash-escapes the three characters that end or escape a PDF literal string, so "a(b)"
// becomes "a\(b\)".
std::string escape_pdf_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string make_pdf(const std::vector<std::string>& pages,
                     const std::optional<std::string>& title) {
  // Objects: 1 catalog, 2 pages, 3 font, then per page a page and a content
  // stream, then the information dictionary.
  std::vector<std::string> objects;
  // Page i is object 4 + 2i and its content stream is 5 + 2i; for two pages the kids are "4 0 R 6
  // 0 R " and the streams are objects 5 and 7.
  const int n = static_cast<int>(pages.size());
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    std::string content;
    // An empty entry only strokes a line from (72,72) to (300,300), so the page has no text
    // operators at all.
    if (pages[i].empty()) {
      content = "72 72 m 300 300 l S";
    } else {
      // Text starts at (72,720) in 12-point F1 with 14-point leading; each line is shown with Tj
      // and T* moves down to the next line.
      content = "BT /F1 12 Tf 14 TL 72 720 Td";
      std::istringstream lines(pages[i]);
      std::string line;
      while (std::getline(lines, line)) content += " (" + escape_pdf_string(line) + ") Tj T*";
      content += " ET";
    }
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
        "/F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // /Length counts the content bytes only, not the newlines around them.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  const bool has_info = title.has_value();
  // The title is inserted verbatim, so it must carry its own PDF string delimiters. Its object
  // number is objects.size() after the push: two pages give 3 + 4 objects, so the info dictionary
  // is 8.
  if (has_info) objects.push_back("<< /Title " + *title + " >>");
  return pdf_from_objects(objects, has_info ? " /Info " + std::to_string(objects.size()) + " 0 R"
                                            : std::string());
}

std::string pdf_from_objects(const std::vector<std::string>& objects,
                             const std::string& trailer_extra) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before "N 0 obj" is written, because the cross-reference table must
    // point at that line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The subsection starts at 0 and has one more entry than there are objects, because object 0 is
  // the free list head with generation 65535.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, 'n', then a
    // space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  // /Size counts object 0 as well; startxref gives the byte offset of the "xref" keyword.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
         trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes char* const[], so const is cast away; the list must end with nullptr.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and passes on this process's environment; if it cannot
  // start the program, the result is -1.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child ended by a signal also gives -1; a normal exit status is always 0 to 255, so the two
  // cannot be confused.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnwick::testing
