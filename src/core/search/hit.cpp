/*
 * Builds the short text that says where a passage lies; Hit::locator uses it with the page word
 * "p. ".
 */
#include "core/search/hit.h"

namespace tarnwick::core {

std::string passage_locator(std::string_view title, const std::optional<int>& page,
                            const std::optional<std::string>& heading, std::string_view page_word) {
  constexpr std::string_view kSeparator = " \u00B7 ";
  std::string out(title);
  // A page of 0 counts as absent, so the heading is used instead when there is one.
  if (page && *page != 0) {
    out.append(kSeparator).append(page_word).append(std::to_string(*page));
  } else if (heading && !heading->empty()) {
    out.append(kSeparator).append(*heading);
  }
  return out;
}

std::string Hit::locator() const { return passage_locator(title, page, heading, "p. "); }

}  // namespace tarnwick::core
