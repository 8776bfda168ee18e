#pragma once
// The lexical ranking read the slow, plain way, as the reference the fast
// ranking must match exactly (hits, order, ranks and scores bit for bit):
// the passage count counted afresh, every posting of every term, the
// passage lengths looked up afterwards. Built into the core tests and the
// search benchmark's differential check only. Store failures propagate.

#include <string_view>
#include <vector>

#include "core/search/hit.h"

namespace tarnwick::core {
class Store;
}

namespace tarnwick::testing {

// What `core::bm25` must give for the same arguments.
std::vector<core::Hit> reference_bm25(core::Store& store, std::string_view query, int limit);

// What `core::search` without an embedder must give: every one of the
// kCandidates candidates read and given the phrase bonus, then sorted
// (stably, best first), cut to `limit` and ranked 1, 2, 3...
std::vector<core::Hit> reference_search(core::Store& store, std::string_view query, int limit);

}  // namespace tarnwick::testing
