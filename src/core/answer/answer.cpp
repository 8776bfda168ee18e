/*
 * Composes answers from search hits, which first become citations numbered from 1. On the
 * extractive path, each passage's sentences are scored against the question's terms and the best
 * are quoted. With a model, it gets the numbered passages; its reply is unwrapped and its dashes
 * replaced, and the markers are renumbered to the cited passages. An exception or an empty reply
 * falls back to the extractive path and keeps the failure text. find_markers scans code points for
 * markers, and rewrite_markers replaces or drops each one.
 */
#include "core/answer/answer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_set>

#include "core/answer/answer_internal.h"
#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/models/llm.h"
#include "core/text/text.h"

namespace tarnwick::core {

const char* const kSystemPrompt =
    "You answer questions using only the numbered passages supplied by the user. These passages "
    "come from the user's own document library.\n"
    "\n"
    "Rules:\n"
    "- Use only what the passages say. You have no other knowledge of this material.\n"
    "- Put a citation marker like [2] immediately after each claim, naming the passage it came "
    "from. Cite more than one when more than one supports the claim.\n"
    "- If the passages do not answer the question, say exactly what is missing. Do not guess, and "
    "do not fill the gap from general knowledge.\n"
    "- If the passages disagree, say so and cite both.\n"
    "- Quote the source's own wording for definitions, numbers, names, and dates.\n"
    "- Write plainly. No preamble, no restating the question, no closing summary.\n"
    "- Never use an em dash or an en dash. Use a period, a comma, a colon, or parentheses.\n";

// length_rule falls back to the middle entry, so "Standard" must stay at index 1.
const LengthRule kLengthRules[3] = {
    {"Short", "Answer in at most three sentences."},
    {"Standard", "Answer in a short paragraph, or up to five bullets if the question has parts."},
    {"Thorough", "Answer fully. Use headings or bullets when the question has several parts."},
};

const char* const kNoHitsText =
    "Nothing in the library matched that. Try different words, or add the folder that would "
    "hold it.";
const char* const kNothingToQuoteText =
    "Nothing in the library answers that directly. The closest passages are listed below, so the "
    "wording may simply differ from the question.";
const char* const kExtractiveHeader =
    "These are the passages from your library that speak to that, quoted directly:\n\n";

namespace {

constexpr char32_t kEllipsis = U'\u2026';

bool is_decimal_digit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// One citation marker "[d]" or "[dd]": its span [start, end) and its number.
struct Marker {
  std::size_t start;
  // One past the closing "]".
  std::size_t end;
  int number;
};

// The markers of a text from left to right. A bracketed run of three or more
// digits is no marker.
std::vector<Marker> find_markers(const std::u32string& s) {
  std::vector<Marker> out;
  const std::size_t n = s.size();
  // "[12]" at the start gives {0, 4, 12}. "[123]" gives nothing, because after two digits the next
  // code point is "3", not "]". Digits from any script count by their Unicode digit value.
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] != U'[') continue;
    std::size_t j = i + 1;
    int value = 0;
    int digits = 0;
    while (digits < 2 && j < n && is_decimal_digit(s[j])) {
      value = value * 10 + u_charDigitValue(static_cast<UChar32>(s[j]));
      ++digits;
      ++j;
    }
    if (digits == 0 || j >= n || s[j] != U']') continue;
    out.push_back({i, j + 1, value});
    // Resumes at the "]"; the loop's ++i then steps past it.
    i = j;
  }
  return out;
}

std::u32string marker_text(int number) { return utf8::to_u32("[" + std::to_string(number) + "]"); }

// Rewrites every marker: `replace(marker, text)` gives its new text, or nullopt
// to remove it; `eat_space` removes the white space run before a removed marker
// too (back to the end of the previous marker).
template <typename Fn>
std::u32string rewrite_markers(const std::u32string& s, Fn replace, bool eat_space) {
  std::u32string out;
  std::size_t from = 0;
  for (const Marker& m : find_markers(s)) {
    std::optional<std::u32string> with = replace(m, s);
    std::size_t keep_until = m.start;
    // Stops at `from`, the end of the previous marker, so earlier output is never eaten: with
    // eat_space, "true [9]." becomes "true." when 9 is dropped.
    if (!with && eat_space) {
      while (keep_until > from && utf8::is_space(s[keep_until - 1])) --keep_until;
    }
    out.append(s, from, keep_until - from);
    if (with) out += *with;
    from = m.end;
  }
  out.append(s, from, std::u32string::npos);
  return out;
}

Answer quoted(std::string_view question, std::vector<Citation> citations) {
  Answer a;
  a.text = extractive_answer(question, citations);
  a.citations = std::move(citations);
  a.backend = "extractive";
  a.question = std::string(question);
  return a;
}

}  // namespace

std::string Citation::locator() const { return passage_locator(title, page, heading, "page "); }

std::string length_rule(std::string_view key) {
  for (const auto& rule : kLengthRules) {
    if (key == rule.key) return rule.text;
  }
  return kLengthRules[1].text;
}

std::vector<Citation> build_citations(const std::vector<Hit>& hits) {
  std::vector<Citation> out;
  out.reserve(hits.size());
  // These are the numbers the model sees in render_passages, so they are what its markers refer
  // to.
  int number = 1;
  for (const Hit& h : hits) {
    out.push_back({number++, h.title, h.path, h.page, h.heading, h.chunk_id, h.text});
  }
  return out;
}

std::string render_passages(const std::vector<Citation>& citations) {
  std::string out;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const Citation& c = citations[i];
    // Stripped first, so outer white space does not count toward the limit, which counts code
    // points rather than bytes.
    std::u32string text = utf8::strip(utf8::to_u32(c.text));
    if (text.size() > static_cast<std::size_t>(kMaxPassageChars)) {
      text.resize(kMaxPassageChars);
      // Cuts back to the last space so that no word is split; a passage with no space in its first
      // kMaxPassageChars code points is cut mid-word.
      const std::size_t space = text.rfind(U' ');
      if (space != std::u32string::npos) text.resize(space);
      text.push_back(kEllipsis);
    }
    if (i > 0) out += "\n\n";
    out += "[" + std::to_string(c.number) + "] " + c.locator() + "\n" + utf8::from_u32(text);
  }
  return out;
}

double detail::score_sentence(std::string_view sentence, const std::vector<std::string>& terms) {
  const std::size_t length = utf8::length(sentence);
  if (length < 30) return 0.0;
  const std::string lowered = normalize(sentence);
  std::size_t found = 0;
  for (const auto& term : terms) {
    // Terms are matched as substrings of the normalized sentence, so a term also counts inside a
    // longer word.
    if (lowered.find(term) != std::string::npos) ++found;
  }
  if (found == 0) return 0.0;
  // Worked example: 2 of 4 terms in a 440-code-point sentence give density 0.5 and brevity 0.5, so
  // the score is 0.5 × 0.875 = 0.4375. Any sentence of 220 code points or fewer keeps the full
  // density.
  const double density =
      static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(1, terms.size()));
  const double brevity =
      std::min(1.0, 220.0 / static_cast<double>(std::max<std::size_t>(1, length)));
  return density * (0.75 + 0.25 * brevity);
}

std::string extractive_answer(std::string_view question, const std::vector<Citation>& citations,
                              int max_points) {
  const std::vector<std::string> terms = unique_in_order(content_terms(question));
  struct Candidate {
    double score;
    int number;
    std::string sentence;
  };
  std::vector<Candidate> candidates;
  for (const Citation& c : citations) {
    // Favours earlier hits: passage 1 keeps its score, and passage 6 is halved.
    const double weight = 1.0 / (1.0 + 0.2 * (c.number - 1));
    for (auto& sentence : sentences(c.text)) {
      const double score = detail::score_sentence(sentence, terms);
      if (score > 0) candidates.push_back({score * weight, c.number, std::move(sentence)});
    }
  }
  // Stable, so equal scores stay in passage order and then sentence order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  std::vector<std::string> lines;
  std::unordered_set<std::u32string> seen;
  for (const Candidate& c : candidates) {
    if (static_cast<int>(lines.size()) >= max_points) break;
    std::u32string key = utf8::to_u32(normalize(c.sentence));
    // Sentences that agree on their first 80 normalized code points count as one, and only the
    // higher-scored copy is kept.
    if (key.size() > 80) key.resize(80);
    if (!seen.insert(std::move(key)).second) continue;
    lines.push_back("\u2022 " + plain_text(c.sentence) + " [" + std::to_string(c.number) + "]");
  }
  if (lines.empty()) return kNothingToQuoteText;
  std::string out = kExtractiveHeader;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += lines[i];
  }
  return out;
}

std::string detail::strip_wrapping(std::string_view reply) {
  std::string text = utf8::strip(reply);
  // A reply that does not start with a fence is returned stripped and otherwise unchanged.
  if (text.rfind("```", 0) != 0) return text;
  // "^```[a-z]*\n?" at the very start.
  std::size_t at = 3;
  while (at < text.size() && text[at] >= 'a' && text[at] <= 'z') ++at;
  if (at < text.size() && text[at] == '\n') ++at;
  // "```json\n{...}\n```" becomes "{...}"; only lowercase ASCII letters are taken as the tag.
  text.erase(0, at);
  // "\n?```$" at the very end.
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) {
    std::size_t cut = text.size() - 3;
    if (cut > 0 && text[cut - 1] == '\n') --cut;
    text.erase(cut);
  }
  return utf8::strip(text);
}

std::string detail::de_dash(std::string_view reply) {
  const std::u32string s = utf8::to_u32(reply);
  std::u32string out;
  out.reserve(s.size());
  std::size_t fixed = 0;  // out[0, fixed) holds replacements that no later match may eat
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != U'\u2014' && s[i] != U'\u2013') {
      out.push_back(s[i]);
      continue;
    }
    while (out.size() > fixed && utf8::is_space(out.back())) out.pop_back();
    while (i + 1 < s.size() && utf8::is_space(s[i + 1])) ++i;
    out += U", ";
    fixed = out.size();
  }
  return utf8::from_u32(out);
}

std::set<int> detail::used_numbers(std::string_view reply) {
  std::set<int> out;
  for (const Marker& m : find_markers(utf8::to_u32(reply))) out.insert(m.number);
  return out;
}

Answer answer(std::string_view question, const std::vector<Hit>& hits, const AnswerBackend* backend,
              std::string_view backend_name, std::string_view length) {
  // With no hits there are no citations, and the backend is "empty", so is_generated is false.
  if (hits.empty()) {
    Answer a;
    a.text = kNoHitsText;
    a.backend = "empty";
    a.question = std::string(question);
    return a;
  }
  std::vector<Citation> citations = build_citations(hits);
  // Without a backend, every hit is quoted and cited.
  if (!backend) return quoted(question, std::move(citations));

  std::string user = "Question: " + std::string(question) + "\n\nPassages from the library:\n\n" +
                     render_passages(citations) + "\n\n" + length_rule(length);
  // A model that fails, for whatever reason, never costs the user an answer.
  std::string reply;
  std::optional<std::string> failure;
  try {
    reply = detail::de_dash(detail::strip_wrapping(backend->complete(kSystemPrompt, user)));
  } catch (const Error& e) {
    failure = e.describe();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // An empty reply also falls back, with backend_failure left empty because nothing threw.
  if (failure || reply.empty()) {
    Answer a = quoted(question, std::move(citations));
    a.backend_failure = failure.value_or("");
    return a;
  }

  std::u32string text = utf8::to_u32(reply);
  const std::set<int> used = detail::used_numbers(reply);
  std::vector<Citation> kept;
  std::map<int, int> renumber;  // old number -> new number
  // Cited passages keep their relative order and are numbered 1..k. A reply citing [3] and [1]
  // keeps passages 1 and 3 as 1 and 2, and every "[3]" becomes "[2]". A marker naming no passage
  // has no entry and is dropped in the pass below, with its white space kept.
  for (const Citation& c : citations) {
    if (used.count(c.number)) {
      renumber[c.number] = static_cast<int>(kept.size()) + 1;
      kept.push_back(c);
    }
  }
  // When the reply cites no passage that exists, every citation stays with its own number, and
  // only the final pass touches the markers.
  if (!kept.empty()) {
    text = rewrite_markers(
        text,
        [&](const Marker& m, const std::u32string&) -> std::optional<std::u32string> {
          auto it = renumber.find(m.number);
          if (it == renumber.end()) return std::nullopt;
          return marker_text(it->second);
        },
        false);
    // c.number still holds the old number here, so it is the right key into renumber.
    for (Citation& c : kept) c.number = renumber[c.number];
    citations = std::move(kept);
  }

  // Final pass: a marker naming no citation goes, with the white space before it.
  std::set<int> numbers;
  for (const Citation& c : citations) numbers.insert(c.number);
  text = rewrite_markers(
      text,
      [&](const Marker& m, const std::u32string& s) -> std::optional<std::u32string> {
        // This matters most when no citation was kept: with five citations, "Paris [9]." becomes
        // "Paris.".
        if (!numbers.count(m.number)) return std::nullopt;
        return s.substr(m.start, m.end - m.start);
      },
      true);

  Answer a;
  a.text = utf8::from_u32(utf8::strip(text));
  a.citations = std::move(citations);
  a.backend = std::string(backend_name);
  a.question = std::string(question);
  return a;
}

}  // namespace tarnwick::core
