/*
 * Measures how many of a question's distinct content terms appear among the tokens of a set of
 * passages, and keeps both lists in question order. share, is_low and note only read those two
 * lists. answer_coverage passes an Answer's own question and cited texts through
 * question_coverage.
 */
#include "core/answer/coverage.h"

#include <algorithm>
#include <set>

#include "core/text/text.h"

namespace tarnwick::core {

double QuestionCoverage::share() const {
  if (terms.empty()) return 0.0;
  return static_cast<double>(matched.size()) / static_cast<double>(terms.size());
}

bool QuestionCoverage::is_low() const {
  // With 4 terms, 2 matches is low and 3 is not; with 3 terms, 1 match is low and 2 is not. No
  // match at all is never low.
  return terms.size() >= 2 && !matched.empty() && matched.size() * 2 <= terms.size();
}

std::string QuestionCoverage::note() const {
  if (!is_low()) return {};
  std::string list;
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (i > 0) list += i + 1 == matched.size() ? " and " : ", ";
    list += "'" + matched[i] + "'";
  }
  return "These passages match only " + list + " of your question.";
}

QuestionCoverage question_coverage(std::string_view question,
                                   const std::vector<std::string_view>& passages) {
  QuestionCoverage out;
  for (std::string& term : content_terms(question)) {
    if (std::find(out.terms.begin(), out.terms.end(), term) == out.terms.end()) {
      out.terms.push_back(std::move(term));
    }
  }
  // All passages' tokens go into one set, so a term counts as matched when any single passage
  // holds it.
  std::set<std::string, std::less<>> held;
  for (const std::string_view text : passages) {
    for (std::string& token : tokenize(text)) held.insert(std::move(token));
  }
  for (const std::string& term : out.terms) {
    if (held.contains(term)) out.matched.push_back(term);
  }
  return out;
}

QuestionCoverage answer_coverage(const Answer& answer) {
  std::vector<std::string_view> passages;
  passages.reserve(answer.citations.size());
  // The views point into the answer's citations, which outlive this call.
  for (const Citation& c : answer.citations) passages.push_back(c.text);
  return question_coverage(answer.question, passages);
}

}  // namespace tarnwick::core
