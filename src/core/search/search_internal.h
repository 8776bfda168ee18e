#pragma once
// Internal to core/search (and its tests): the steps of `search` that the
// tests check on their own. Same threading and failure rules as search.h.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search/hit.h"
#include "core/search/pruned_ranking.h"

namespace tarnwick::core {

class Store;

namespace detail {

// Turns (passage id, score) pairs into hits, `rank` = 1-based position in
// `scored`; passages or documents that vanished are skipped, leaving gaps.
std::vector<Hit> hydrate(Store& store, const std::vector<std::pair<std::int64_t, double>>& scored);

// Adds kPhraseBoost x the first hit's score (1.0 when that is 0) to every hit
// whose normalised text holds the normalised query of two or more words.
void phrase_adjust(std::vector<Hit>& hits, std::string_view query);

}  // namespace detail
}  // namespace tarnwick::core
