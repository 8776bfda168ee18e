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
#include <string>
#include <string_view>
#include <vector>

#include "core/search/hit.h"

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
  // Why the backend's reply was not used when the backend failed (as
  // "{kind}: {message}" for the engine's own errors), so that a front end
  // can log it; the answer is then quoted. Empty otherwise.
  std::string backend_failure;

  bool is_generated() const { return backend != "extractive" && backend != "empty"; }
};

// The answer to `question` from `hits` (best first). `backend` may be null;
// `backend_name` names it in the result; `length` picks the kLengthRules text.
// A failing backend gives the quoted answer, with `backend_failure` set.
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

}  // namespace tarnwick::core
