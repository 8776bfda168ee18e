// How much of a question an answer's passages cover, and the note that says so.

#include "core/answer/coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::core {
namespace {

// The cases show when a note appears: at least one term matched, at most half of the terms
// matched, and more than one term in the question. "capital of Peru" has the terms capital and
// peru, since "of" is not counted; matching 1 of 2 is half, so a note appears. Matching 2 of 3 is
// more than half, so there is none. A one-term question, no match, and a question made only of
// dropped words give no note either.
TEST(QuestionCoverage, NoteOnlyWhenPassagesMatchLittle) {
  struct Case {
    const char* question;
    std::vector<std::string_view> passages;
    std::vector<std::string> matched;
    const char* note;
  };
  const Case cases[] = {
      {"What is the capital of Peru?",
       {"Encoding tables: capital letters A-Z", "CAPITAL SHARP S"},
       {"capital"},
       "These passages match only 'capital' of your question."},
      {"What is the capital of Peru?",
       {"Lima is the capital.", "Peru lies in the Andes."},
       {"capital", "peru"},
       ""},
      // Terms count as the index counts them: folded, whole tokens only.
      {"Café opening hours in Zürich?",
       {"The CAFE opens at nine.", "capitalised hoursly"},
       {"cafe"},
       "These passages match only 'cafe' of your question."},
      {"configure network proxy for apt on debian",
       {"the network proxy settings"},
       {"network", "proxy"},
       "These passages match only 'network' and 'proxy' of your question."},
      {"alpha beta gamma delta epsilon sigma",
       {"alpha beta gamma"},
       {"alpha", "beta", "gamma"},
       "These passages match only 'alpha', 'beta' and 'gamma' of your question."},
      // More than half matched, a one-term question, nothing matched: no note.
      {"alpha beta gamma", {"alpha beta"}, {"alpha", "beta"}, ""},
      {"vacuum", {"VACUUM rebuilds the file"}, {"vacuum"}, ""},
      {"alpha beta", {"nothing here"}, {}, ""},
      {"the of and", {"the of and"}, {}, ""},
  };
  // Each case checks the matched terms in question order and the note text; the question is
  // streamed as the failure message so a broken case can be found.
  for (const Case& c : cases) {
    const QuestionCoverage got = question_coverage(c.question, c.passages);
    EXPECT_EQ(got.matched, c.matched) << c.question;
    EXPECT_EQ(got.note(), c.note) << c.question;
  }
}

// "capital" appears twice but is one term, so the terms are capital and peru. The citation
// "Capital letters" matches capital after folding, which gives 1 of 2 = 0.5, and that still counts
// as low.
TEST(QuestionCoverage, RepeatedTermsCountOnceAndAnswersUseTheirCitations) {
  Answer answer;
  answer.question = "capital capital of Peru";
  Citation c;
  c.text = "Capital letters";
  answer.citations = {c};
  const QuestionCoverage got = answer_coverage(answer);
  EXPECT_EQ(got.terms, (std::vector<std::string>{"capital", "peru"}));
  EXPECT_DOUBLE_EQ(got.share(), 0.5);
  EXPECT_TRUE(got.is_low());

  // With no citations nothing can match, so the share is 0.0, and an answer with no matched term
  // gets no note.
  answer.citations.clear();
  EXPECT_EQ(answer_coverage(answer).note(), "");
  EXPECT_DOUBLE_EQ(answer_coverage(answer).share(), 0.0);
}

}  // namespace
}  // namespace tarnwick::core
