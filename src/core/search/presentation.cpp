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
  const std::string flat_text = plain_text(text);
  const std::u32string flat = utf8::to_u32(flat_text);
  const std::optional<std::size_t> position = first_term_at(normalize(flat_text), terms);
  const std::size_t w = static_cast<std::size_t>(width);
  if (!position) {
    if (flat.size() <= w) return flat_text;
    std::u32string out = flat.substr(0, w);
    out.push_back(kEllipsis);
    return utf8::from_u32(out);
  }
  const std::size_t back = w / 3;
  const std::size_t start = *position > back ? *position - back : 0;
  const std::size_t end = std::min(flat.size(), start + w);
  std::u32string out = start < end ? flat.substr(start, end - start) : std::u32string();
  if (start > 0) {
    std::size_t i = 0;
    while (i < out.size() && utf8::is_space(out[i])) ++i;
    out = std::u32string(1, kEllipsis) + out.substr(i);
  }
  if (end < flat.size()) {
    while (!out.empty() && utf8::is_space(out.back())) out.pop_back();
    out.push_back(kEllipsis);
  }
  return utf8::from_u32(out);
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
