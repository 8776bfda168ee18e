#pragma once
// Internal to core/answer (and its tests): the steps of `answer` that the
// tests check on their own. Pure functions; safe from any thread.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core::detail {

// How well one sentence covers the (distinct) terms, 0 to 1.
double score_sentence(std::string_view sentence, const std::vector<std::string>& terms);

// Strips white space and a surrounding code fence from a reply.
std::string strip_wrapping(std::string_view reply);

// Every em or en dash, with the white space around it, becomes ", ".
std::string de_dash(std::string_view reply);

// The numbers of every marker "[d]" or "[dd]" (Unicode decimal digits).
std::set<int> used_numbers(std::string_view reply);

}  // namespace tarnwick::core::detail
