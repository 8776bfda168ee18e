#pragma once
// How the front ends show hits: a snippet of each passage around the query's
// words, the hits grouped by document, and the query's terms to highlight.
// Pure functions over their arguments; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/hit.h"

namespace tarnwick::core {

// A window of about `width` code points of the flattened passage around the
// first query term it holds, with "…" marking cut ends.
std::string snippet(std::string_view text, std::string_view query, int width = 260);

// Hits of one document, in hit order, and the document's best score.
struct DocumentGroup {
  std::int64_t doc_id = 0;
  std::string title;
  std::string path;
  double score = 0.0;
  std::vector<Hit> hits;
};

// One group per document, best score first (stable: ties keep first appearance).
std::vector<DocumentGroup> group_by_document(const std::vector<Hit>& hits);

// The query's tokens without repeats, stopwords and one-letter tokens kept.
std::vector<std::string> highlight_terms(std::string_view query);

}  // namespace tarnwick::core
