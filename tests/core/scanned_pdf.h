#pragma once
// PDFs whose pages are only pictures of text, as a scanner makes them, for the
// text recognition tests and benchmark.

#include <string>
#include <vector>

namespace tarnwick::testing {

// One page per entry of `pages`: each line of an entry is drawn in 20-point
// Helvetica on a page 360 points wide, the page is rendered at 300 dots per
// inch to grey pixels, and the PDF holds only those pixels (no text, no font).
// An empty entry gives a blank picture.
std::string make_scanned_pdf(const std::vector<std::string>& pages);

}  // namespace tarnwick::testing
