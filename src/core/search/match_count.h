#pragma once
// How many passages a query matches: those holding at least one of its
// content terms, the same set the ranking starts from. The count is exact up
// to a limit; beyond it the answer is only "more than the limit", since
// counting a common word's postings one by one would cost more than the
// search itself. Runs on the calling thread through its own store connection;
// store failures propagate.

#include <cstdint>
#include <string_view>

namespace tarnwick::core {

class Store;

struct MatchCount {
  std::int64_t count = 0;  // exact when `more` is false; else the limit that was passed
  bool more = false;       // more than `count` passages match
};

// Counts exactly while every term of the query is held by at most `limit`
// passages; a term held by more makes the result "more than `limit`".
MatchCount count_matches(Store& store, std::string_view query, std::int64_t limit = 1000);

}  // namespace tarnwick::core
