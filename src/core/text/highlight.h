#pragma once
// Where a query's words appear in display text, so that the front ends can
// mark them (bold on a terminal, emphasis in the window's cards and quoted
// answers). A word of the text matches when its normalised form is one of the
// query's highlight terms (see `highlight_terms`): "Café" matches "cafe".
// Pure functions, thread-safe; any UTF-8 text is accepted.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core {

// A stretch of a text as byte offsets: [begin, begin + length).
struct TextSpan {
  std::size_t begin = 0;
  std::size_t length = 0;
  bool operator==(const TextSpan&) const = default;
};

// The words of `text` whose normalised token is one of `terms`, in text
// order, never overlapping. Empty when `terms` is empty.
std::vector<TextSpan> highlight_spans(std::string_view text, const std::vector<std::string>& terms);

}  // namespace tarnwick::core
