#pragma once
// Fixtures for the reader tests, built at test time: ZIP archives written with
// libzip, small PDFs written by hand, and a way to run a tool such as qpdf.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

using Members = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP archive holding `members` in the order given, deflated (or
// stored when `store` is true).
void write_zip(const std::filesystem::path& path, const Members& members, bool store = false);

// A minimal PDF: one page per entry of `pages`, each line of an entry shown as
// a line of Helvetica text (an empty entry is a page with a drawn line and no
// text). `title` goes into the document information as given (a PDF string,
// e.g. "(Hello)" or "<FEFF0041>").
std::string make_pdf(const std::vector<std::string>& pages,
                     const std::optional<std::string>& title = std::nullopt);

// A PDF of the given objects, numbered from 1 (the first is the catalog), with
// a cross-reference table; `trailer_extra` is added to the trailer dictionary
// (e.g. " /Info 9 0 R").
std::string pdf_from_objects(const std::vector<std::string>& objects,
                             const std::string& trailer_extra = {});

// Runs a program with its arguments (no shell); gives its exit status, or -1
// when it could not be started.
int run_program(const std::vector<std::string>& argv);

}  // namespace tarnwick::testing
