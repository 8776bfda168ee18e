/*
 * Tests how a question and its retrieved hits become an Answer. Hits go through build_citations to
 * either extractive_answer, which quotes scored sentences, or a prompt for a backend. The
 * backend's reply is then cleaned, its markers renumbered and the citations cut to those it uses.
 * ScriptedBackend stands in for a model, returns a fixed reply or throws, and keeps the last
 * prompt so tests can compare it. hit and five_hits build predictable hits whose rank and
 * numbering the expectations rely on.
 */
#include "core/answer/answer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/utf8.h"
#include "core/models/llm.h"
#include "search_internals.h"

namespace tarnwick::core {
namespace {

// A backend that gives a scripted reply (or fails) and remembers the prompt.
class ScriptedBackend : public AnswerBackend {
 public:
  // Claims to be a local, available "ollama" backend. complete stores both prompt parts before it
  // may throw, so the prompt is recorded even on failure.
  explicit ScriptedBackend(std::string reply, bool fail = false)
      : reply_(std::move(reply)), fail_(fail) {}
  std::string name() const override { return "ollama"; }
  bool local() const override { return true; }
  bool available() const override { return true; }
  std::string complete(std::string_view system, std::string_view user, double) const override {
    system_ = system;
    user_ = user;
    if (fail_) throw BackendError("HTTP 500: boom");
    return reply_;
  }
  using AnswerBackend::complete;
  // mutable because complete is const yet must record what it was given.
  mutable std::string system_, user_;

 private:
  std::string reply_;
  bool fail_;
};

// Fakes are numbered so that hit(3) has chunk 103, document 3, score 7, title D3 and path
// /docs/D3.txt; a higher i ranks lower.
Hit hit(int i, std::string text) {
  Hit h;
  h.chunk_id = 100 + i;
  h.doc_id = i;
  h.score = 10.0 - i;
  h.text = std::move(text);
  h.title = "D" + std::to_string(i);
  h.path = "/docs/D" + std::to_string(i) + ".txt";
  h.rank = i;
  return h;
}

// Every passage mentions the annual fee being paid, so all five match the test question.
std::vector<Hit> five_hits() {
  std::vector<Hit> hits;
  for (int i = 1; i <= 5; ++i) {
    hits.push_back(hit(i, "Document number " + std::to_string(i) +
                              " explains how the annual fee is paid by members."));
  }
  return hits;
}

// Formats citations as "number: title" joined by ", ", for example "1: D1, 2: D3".
std::string documents_of(const Answer& a) {
  std::string out;
  for (const auto& c : a.citations) {
    if (!out.empty()) out += ", ";
    out += std::to_string(c.number) + ": " + c.title;
  }
  return out;
}

TEST(Answer, ModelRepliesAreCleanedRenumberedAndCutToTheirCitations) {
  const std::string question = "How is the annual fee paid?";
  const auto hits = five_hits();
  const std::string quoted = extractive_answer(question, build_citations(hits));
  const std::string all = "1: D1, 2: D2, 3: D3, 4: D4, 5: D5";
  // Markers in the reply keep only their citations, in retrieval order. "[3] ... [1]" keeps D1 and
  // D3, which become 1 and 2, so the text reads "[2] ... [1]". Out-of-range markers such as [9]
  // and [0] are deleted where they stand. With no valid marker left, all five citations stay. A
  // "```markdown" fence goes whole, but "Text" after a bare fence stays. Dashes become commas, and
  // [01] counts as 1. A blank reply or a throwing backend falls back to the quoted answer with
  // backend "extractive".
  struct Case {
    std::string reply;
    bool fail;
    std::string text;  // empty: the extractive answer
    std::string citations;
    std::string backend;
  } cases[] = {
      {"Apples are red [3], pears green [1].", false, "Apples are red [2], pears green [1].",
       "1: D1, 2: D3", "ollama"},
      {"No markers here.", false, "No markers here.", all, "ollama"},
      {"Only bad [9] marker.", false, "Only bad marker.", all, "ollama"},
      {"Good [2] and bad [9] and zero [0].", false, "Good [1] and bad  and zero .", "1: D2",
       "ollama"},
      {"```markdown\nAnswer [2].\n```", false, "Answer [1].", "1: D2", "ollama"},
      {"```Text\nAnswer [2].\n```", false, "Text\nAnswer [1].", "1: D2", "ollama"},
      {"The fee \u2014 paid yearly \u2014 is 10 [1].", false, "The fee, paid yearly, is 10 [1].",
       "1: D1", "ollama"},
      {"[01] and [100] and [1]", false, "[1] and [100] and [1]", "1: D1", "ollama"},
      {"Line one\n\u2013 item two [4]", false, "Line one, item two [1]", "1: D4", "ollama"},
      {"   \n  ", false, "", all, "extractive"},
      {"```\n```", false, "", all, "extractive"},
      {"Fine [1].", true, "", all, "extractive"},
      // Markers in other scripts' digits count by their value; a late marker
      // does not reorder the citations, which follow retrieval order.
      {"See [\u0665] and [\u0663].", false, "See [2] and [1].", "1: D3, 2: D5", "ollama"},
      {"  Padded [5]  \n", false, "Padded [1]", "1: D5", "ollama"},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend(c.reply, c.fail);
    const Answer a = answer(question, hits, &backend, "ollama");
    EXPECT_EQ(a.text, c.text.empty() ? quoted : c.text) << c.reply;
    EXPECT_EQ(documents_of(a), c.citations) << c.reply;
    EXPECT_EQ(a.backend, c.backend) << c.reply;
    EXPECT_EQ(a.question, question);
    // The failure text is the error's kind and message, and is empty when the backend did not
    // throw.
    EXPECT_EQ(a.backend_failure, c.fail ? "BackendError: HTTP 500: boom" : "") << c.reply;
  }
}

TEST(Answer, WithoutHitsOrBackend) {
  // No hits means the fixed no-hits text, backend "empty" and no citations. Hits without a backend
  // give a quoted answer that cites all five and starts with the header.
  const Answer none = answer("anything at all", {});
  EXPECT_EQ(none.text, kNoHitsText);
  EXPECT_EQ(none.backend, "empty");
  EXPECT_TRUE(none.citations.empty());

  const Answer q = answer("How is the annual fee paid?", five_hits());
  EXPECT_EQ(q.backend, "extractive");
  EXPECT_EQ(q.citations.size(), 5u);
  EXPECT_EQ(q.text.rfind(kExtractiveHeader, 0), 0u);

  struct Case {
    const char* backend;
    bool generated;
  } cases[] = {{"extractive", false}, {"empty", false}, {"ollama", true}, {"openrouter", true}};
  for (const auto& c : cases) {
    Answer a;
    a.backend = c.backend;
    EXPECT_EQ(a.is_generated(), c.generated) << c.backend;
  }
}

TEST(Answer, PromptCarriesTheNumberedPassagesAndTheLengthRule) {
  // The user prompt is the question, then each passage as "[n] locator" and its trimmed text with
  // markdown kept. The last line is the length rule: "Short" asks for at most three sentences, and
  // an unknown length such as "Chatty" falls back to the "Standard" rule. In prompts the page is
  // written "page 12", the Citation form.
  std::vector<Hit> hits = {hit(1, "  First passage.\n"), hit(2, "Second **passage**.")};
  hits[0].page = 12;
  hits[1].heading = "Travel policy";
  ScriptedBackend backend("Fine [1].");
  answer("Why?", hits, &backend, "ollama", "Short");
  EXPECT_EQ(backend.system_, kSystemPrompt);
  EXPECT_EQ(backend.user_,
            "Question: Why?\n\nPassages from the library:\n\n"
            "[1] D1 \u00B7 page 12\nFirst passage.\n\n"
            "[2] D2 \u00B7 Travel policy\nSecond **passage**.\n\n"
            "Answer in at most three sentences.");
  answer("Why?", hits, &backend, "ollama", "Chatty");
  EXPECT_EQ(backend.user_.substr(backend.user_.rfind('\n') + 1), length_rule("Standard"));

  // The system prompt must keep 10 newlines, end with one and contain no em dash.
  const std::string prompt = kSystemPrompt;
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 10);
  EXPECT_EQ(prompt.back(), '\n');
  EXPECT_EQ(prompt.find("\u2014"), std::string::npos);
}

TEST(Answer, LongPassagesAreCutForThePromptOnAWordBoundary) {
  // A passage with no space is cut after 1600 code points, mid-word, and marked with an ellipsis.
  Citation solid{1, "T", "/t", std::nullopt, std::nullopt, 1, std::string(2000, 'x')};
  EXPECT_EQ(render_passages({solid}), "[1] T\n" + std::string(1600, 'x') + "\u2026");

  // Words of 2 code points (3 bytes) and a space: the first 1600 code points
  // end inside word 534, which goes, with the space before it.
  std::string words, expected;
  for (int i = 0; i < 700; ++i) words += "\u00E9b ";
  // Each unit "éb " is 3 code points, so 533 units cover 1599. The 1600th is the é of word 534,
  // which is dropped with its space.
  for (int i = 0; i < 533; ++i) expected += (i ? " " : "") + std::string("\u00E9b");
  Citation worded{2, "T", "/t", 0, std::string(""), 2, words};
  EXPECT_EQ(render_passages({worded}), "[2] T\n" + expected + "\u2026");
}

TEST(ExtractiveAnswer, SentenceScoresFollowCoverageAndBrevity) {
  // Pads with 'x' to a byte length; for the accented head the sentence is 60 bytes, not 60 code
  // points.
  auto padded = [](std::string head, std::size_t length) {
    return head + std::string(length - head.size(), 'x');
  };
  const std::vector<std::string> terms = {"fee", "paid"};
  struct Case {
    std::string sentence;
    double score;
  } cases[] = {
      {"The fee is paid.", 0.0},            // under 30 code points
      {padded("fee paid ", 220), 1.0},      // every term, short enough
      {padded("fee paid ", 440), 0.875},    // every term, twice too long
      {padded("fee only ", 220), 0.5},      // half the terms
      {padded("prepaid feet ", 100), 1.0},  // inside longer words counts
      {padded("nothing to see ", 100), 0.0},
      {padded("\u00C9FEE PA\u0301ID ", 60), 1.0},  // matched after normalising
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(detail::score_sentence(c.sentence, terms), c.score) << c.sentence;
  }
}

TEST(ExtractiveAnswer, QuotesBestSentencesOnceUnderTheEarliestCitation) {
  // The opening sentence appears in hits 1 and 2 but is quoted once, under [1]. The weather
  // sentence is left out, "**" is stripped, and bullets are not in citation order: [3] comes
  // before [2]. A question of only short words, or with no term in any passage, gives the
  // nothing-to-quote text.
  std::vector<Hit> hits = {
      hit(1,
          "Members pay the annual fee in January each year. The weather in January is "
          "usually cold and wet."),
      hit(2,
          "Members pay the annual fee in January each year. Annual dues and the fee are "
          "paid by transfer in full."),
      hit(3, "**Members** of the club meet annual fee deadlines early."),
  };
  EXPECT_EQ(extractive_answer("When do members pay the annual fee?", build_citations(hits)),
            std::string(kExtractiveHeader) +
                "\u2022 Members pay the annual fee in January each year. [1]\n\n"
                "\u2022 Members of the club meet annual fee deadlines early. [3]\n\n"
                "\u2022 Annual dues and the fee are paid by transfer in full. [2]");

  EXPECT_EQ(extractive_answer("Is it a b?", build_citations(hits)), kNothingToQuoteText);
  EXPECT_EQ(extractive_answer("zebra crossings", build_citations(hits)), kNothingToQuoteText);
}

TEST(ExtractiveAnswer, NeverMoreThanFiveBulletsInSentenceOrderOnTies) {
  std::string text;
  // Eight equally scoring sentences, B to I; only five are quoted, B to F, keeping text order on
  // ties.
  for (int i = 1; i <= 8; ++i) {
    text += "Sentence " + std::string(1, static_cast<char>('A' + i)) +
            " talks about the annual fee at length. ";
  }
  const std::string out = extractive_answer("annual fee", build_citations({hit(1, text)}));
  std::size_t bullets = 0;
  for (std::size_t at = out.find("\u2022"); at != std::string::npos;
       at = out.find("\u2022", at + 1)) {
    ++bullets;
  }
  EXPECT_EQ(bullets, 5u);
  EXPECT_NE(out.find("Sentence B"), std::string::npos);
  EXPECT_NE(out.find("Sentence F"), std::string::npos);
  EXPECT_EQ(out.find("Sentence G"), std::string::npos);
  EXPECT_LT(out.find("Sentence B"), out.find("Sentence C"));
}

TEST(Answer, Locators) {
  // A Citation ignores page 0 and an empty heading and writes "page N". A Hit writes "p. N" and
  // prefers the page to the heading.
  Citation c{1, "Annual report", "/r.pdf", 12, std::nullopt, 1, "t"};
  EXPECT_EQ(c.locator(), "Annual report \u00B7 page 12");
  c.page = 0;
  EXPECT_EQ(c.locator(), "Annual report");
  c.heading = "";
  EXPECT_EQ(c.locator(), "Annual report");
  c.heading = "Travel policy";
  EXPECT_EQ(c.locator(), "Annual report \u00B7 Travel policy");

  Hit h = hit(1, "t");
  h.title = "Annual report";
  h.page = 3;
  h.heading = "Scope";
  EXPECT_EQ(h.locator(), "Annual report \u00B7 p. 3");
  h.page.reset();
  EXPECT_EQ(h.locator(), "Annual report \u00B7 Scope");
  h.heading.reset();
  EXPECT_EQ(h.locator(), "Annual report");
}

TEST(Answer, DashesAndMarkersInReplies) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a \u2014 \u2014 b", "a, , b"},
      {"a\n\n\u2013\n\nb", "a, b"},
      {"\u2014lead", ", lead"},
      {"no dash - here", "no dash - here"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::de_dash(c.in), c.out) << c.in;
  // Only closed brackets holding digits count; [02] gives 2 and [[4]] gives 4, while [100], [3 ]
  // and an unclosed [5 give nothing.
  EXPECT_EQ(detail::used_numbers("[1] [02] [100] [x] [3 ] [[4]] [5"), (std::set<int>{1, 2, 4}));
}

}  // namespace
}  // namespace tarnwick::core
