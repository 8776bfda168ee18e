#pragma once
// How much of a question the passages of its answer cover, so that a front end
// can say when the library holds little on it ("What is the capital of Peru?"
// answered from tables that share only the word "capital"). Terms count by
// the ranking's own rules: the question's distinct content terms, each matched
// when it is one of a passage's tokens, as the index records them. Pure
// functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/answer/answer.h"

namespace tarnwick::core {

struct QuestionCoverage {
  std::vector<std::string> terms;    // the question's distinct content terms, in question order
  std::vector<std::string> matched;  // those some passage holds, in question order

  // matched / terms; 0 for a question without content terms.
  double share() const;
  // True when passages match some but at most half of a question's two or more terms.
  bool is_low() const;
  // "These passages match only 'capital' of your question." ('a' and 'b';
  // 'a', 'b' and 'c'), or empty when the coverage is not low.
  std::string note() const;
};

// The coverage of `question` by the texts of `passages`.
QuestionCoverage question_coverage(std::string_view question,
                                   const std::vector<std::string_view>& passages);

// The coverage of an answer's question by its cited passages.
QuestionCoverage answer_coverage(const Answer& answer);

}  // namespace tarnwick::core
