#pragma once
// Hit: one ranked passage, as the ranking hands it to the answer composer and
// the front ends. A plain value type; safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// One ranked passage.
struct Hit {
  std::int64_t chunk_id = 0;
  std::int64_t doc_id = 0;
  double score = 0.0;  // BM25 (+ phrase bonus), or the fused score after a dense rerank
  std::string text;    // the passage as stored
  std::optional<std::string> heading;
  std::optional<int> page;
  std::string title;
  std::string path;
  int rank = 0;  // 1-based position in the ranking

  // "{title}", "{title} · p. {page}" (page present and not 0) or
  // "{title} · {heading}" (heading present and not empty).
  std::string locator() const;
};

// Where a passage lies, for a card or a citation: "{title} · {page_word}{page}"
// when the page is present and not 0, else "{title} · {heading}" when the
// heading is present and not empty, else "{title}".
std::string passage_locator(std::string_view title, const std::optional<int>& page,
                            const std::optional<std::string>& heading, std::string_view page_word);

}  // namespace tarnwick::core
