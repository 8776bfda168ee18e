#pragma once
// The text rules shared by indexing and querying: normalising, tokenising,
// choosing the terms of a query, splitting sentences, stripping Markdown for
// display and cutting display text on a word boundary. Both sides of every
// keyword match call these functions, so the postings written at indexing time
// and the terms looked up at query time always agree.
//
// Every function is pure and thread-safe, accepts any UTF-8 text (malformed
// bytes read as U+FFFD, as in core/utf8) and never fails. Lengths, positions and
// widths count code points.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::core {

// The 25 lower-case words that never become query terms.
extern const std::unordered_set<std::string_view> kStopwords;

// Compatibility decomposition (NFKD), then removal of every character whose
// canonical combining class is not zero, then the full Unicode lower-case
// mapping. "Café" -> "cafe", "ﬁle" -> "file", "Ⅻ" -> "xii", "Straße" -> "straße".
std::string normalize(std::string_view text);

// The words of the normalised text, in text order with repeats: each is an ASCII
// lower-case letter or digit followed by the longest run of ASCII lower-case
// letters, digits, apostrophes (U+0027), right single quotation marks (U+2019)
// and underscores. Every other character separates words, so text wholly in a
// non-Latin script gives no tokens.
std::vector<std::string> tokenize(std::string_view text);

// The same tokens as `tokenize`, handed one by one to `sink` without building a
// vector (for counting postings). The view is valid only during the call.
void for_each_token(std::string_view text, const std::function<void(std::string_view)>& sink);

// The tokens that are neither in kStopwords nor one code point long, in order
// with repeats. "What is the capital of France?" -> what, capital, france.
std::vector<std::string> content_terms(std::string_view text);

// The terms without repeats, each kept at its first occurrence.
std::vector<std::string> unique_in_order(std::vector<std::string> terms);

// Splits at white space that follows ".", "!" or "?" and precedes an ASCII
// capital, '"', "'", "(" or "[", and at every run of two or more line feeds.
// Pieces are stripped of white space; empty ones are dropped.
std::vector<std::string> sentences(std::string_view text);

// Markdown turned into display text on one line: fence and rule lines emptied;
// heading, quote and list markers removed; images and links replaced by their
// text; strong and emphasis delimiters and code-span backticks removed (in that
// order); then every run of white space becomes one space and the ends are
// stripped. No word of the text is lost.
std::string plain_text(std::string_view text);

// The text unchanged when it has at most `width` code points; otherwise its
// first `width` code points cut back to the last space when that space lies
// beyond 0.6 x width, with trailing spaces, commas, semicolons and colons
// removed, followed by "…". A negative width counts as 0.
std::string clip(std::string_view text, int width);

}  // namespace tarnwick::core
