#pragma once
// Answer composition: turns a question and the passages search found for it
// into an Answer, a text whose claims carry passage markers such as [2] plus
// the numbered citations those markers refer to.
//
// Two paths give the same shape. Without a backend (or when the backend fails
// or says nothing) the sentences holding the question's terms are quoted; with
// one, the model gets the numbered passages and the reply is cleaned, its
// markers renumbered and the citations cut down to the passages it cites.
//
// Pure functions apart from the one backend call; no state between calls, so
// concurrent calls do not affect each other. `answer` never fails because of
// the model.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/search.h"

namespace tarnwick::core {

class AnswerBackend;

// The most code points of one passage that go into the model's prompt.
inline constexpr int kMaxPassageChars = 1600;

extern const char* const kSystemPrompt;

// ("Short" | "Standard" | "Thorough", closing instruction of the prompt).
struct LengthRule {
  const char* key;
  const char* text;
};
extern const LengthRule kLengthRules[3];
// The rule text for `key`; the "Standard" text for an unknown key.
std::string length_rule(std::string_view key);

extern const char* const kNoHitsText;
extern const char* const kNothingToQuoteText;
extern const char* const kExtractiveHeader;  // ends with two line feeds

// One numbered source of an answer, copied from a Hit.
struct Citation {
  int number = 0;
  std::string title;
  std::string path;
  std::optional<int> page;
  std::optional<std::string> heading;
  std::int64_t chunk_id = 0;
  std::string text;

  // "{title}", "{title} · page {n}" or "{title} · {heading}".
  std::string locator() const;
};

struct Answer {
  std::string text;
  std::vector<Citation> citations;
  std::string backend = "extractive";  // "extractive", "empty", or the model backend's name
  std::string question;

  bool is_generated() const { return backend != "extractive" && backend != "empty"; }
};

// The answer to `question` from `hits` (best first). `backend` may be null;
// `backend_name` names it in the result; `length` picks the kLengthRules text.
Answer answer(std::string_view question, const std::vector<Hit>& hits,
              const AnswerBackend* backend = nullptr, std::string_view backend_name = "extractive",
              std::string_view length = "Standard");

// One citation per hit, in hit order, numbered from 1.
std::vector<Citation> build_citations(const std::vector<Hit>& hits);

// The passages as the model sees them: "[n] {locator}", a line feed and the
// stripped text (cut to kMaxPassageChars on a space, then "…"), blocks
// separated by a blank line.
std::string render_passages(const std::vector<Citation>& citations);

// Up to `max_points` bullets quoting the best sentences, or the
// nothing-to-quote text.
std::string extractive_answer(std::string_view question, const std::vector<Citation>& citations,
                              int max_points = 5);

// How well one sentence covers the (distinct) terms, 0 to 1.
double _score_sentence(std::string_view sentence, const std::vector<std::string>& terms);

// Strips white space and a surrounding code fence from a reply.
std::string _strip_wrapping(std::string_view reply);

// Every em or en dash, with the white space around it, becomes ", ".
std::string _de_dash(std::string_view reply);

// The numbers of every marker "[d]" or "[dd]" (Unicode decimal digits).
std::set<int> _used_numbers(std::string_view reply);

}  // namespace tarnwick::core
