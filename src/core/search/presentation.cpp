#include "core/search/presentation.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/text/text.h"

namespace tarnwick::core {
namespace {

constexpr char32_t kEllipsis = U'\u2026';

// The code-point position in the normalised text `lowered` of the first of
// `terms` it holds, or none.
std::optional<std::size_t> first_term_at(const std::string& lowered,
                                         const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    const std::size_t at = lowered.find(term);
    if (at != std::string::npos) return utf8::length(std::string_view(lowered).substr(0, at));
  }
  return std::nullopt;
}

}  // namespace

std::string snippet(std::string_view text, std::string_view query, int width) {
  if (width < 0) width = 0;
  const std::vector<std::string> terms = content_terms(query);
  // Valid UTF-8 (plain_text decodes and re-encodes), so code points are
  // counted and cut on the bytes themselves, only around the window.
  const std::string flat = plain_text(text);
  const std::optional<std::size_t> position = first_term_at(normalize(flat), terms);
  // The byte offset `count` code points after `from`, or the end.
  auto skip = [&flat](std::size_t from, std::size_t count) {
    while (count > 0 && from < flat.size()) {
      utf8::next(flat, from);
      --count;
    }
    return from;
  };
  const std::size_t w = static_cast<std::size_t>(width);
  std::string ellipsis;
  utf8::append(ellipsis, kEllipsis);
  if (!position) {
    const std::size_t cut = skip(0, w);
    if (cut == flat.size()) return flat;
    return flat.substr(0, cut) + ellipsis;
  }
  // The window's start may lie past the end: normalising can lengthen text.
  const std::size_t back = w / 3;
  const std::size_t start = *position > back ? *position - back : 0;
  const std::size_t from = skip(0, start);
  const std::size_t to = skip(from, w);
  std::string out = flat.substr(from, to - from);
  if (start > 0) out = ellipsis + utf8::lstrip(out);
  if (to < flat.size()) out = utf8::rstrip(out) + ellipsis;
  return out;
}

std::vector<DocumentGroup> group_by_document(const std::vector<Hit>& hits) {
  std::vector<DocumentGroup> groups;
  std::unordered_map<std::int64_t, std::size_t> index;
  for (const Hit& h : hits) {
    auto [it, fresh] = index.try_emplace(h.doc_id, groups.size());
    if (fresh) groups.push_back({h.doc_id, h.title, h.path, 0.0, {}});
    DocumentGroup& g = groups[it->second];
    g.hits.push_back(h);
    g.score = std::max(g.score, h.score);
  }
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const DocumentGroup& a, const DocumentGroup& b) { return a.score > b.score; });
  return groups;
}

std::vector<std::string> highlight_terms(std::string_view query) {
  return unique_in_order(tokenize(query));
}

}  // namespace tarnwick::core
