#pragma once
// Private to the store: bringing a library written by an earlier version, whose
// postings were a table of rows with separate indexes by term and by passage
// (and, after a first scan that died, none), to the current layout, in which
// the postings table is clustered by passage and one index serves lookups by
// term. Nothing outside core/store*.cpp and the store's tests includes this.

#include <functional>

#include "core/store/store_sqlite.h"

namespace tarnwick::core::store_detail {

// Whether this connection's library still holds postings in the earlier layout.
// Throws Error("DatabaseError") when the schema cannot be read.
bool postings_need_upgrade(Connection& c);

// Rewrites the postings in the current layout in one write transaction: every
// row is copied, the earlier table and its indexes are dropped and the term
// index is built. A failure or a crash at any point leaves the library as it
// was, to be upgraded when it is next opened; a library another process has
// upgraded meanwhile is left alone. The caller chooses where the sort of the
// copy and of the index build keeps its runs (a temporary file, not memory).
// Throws Error("DatabaseError").
void upgrade_postings(Connection& c);

// For tests: called with the upgrading connection inside the upgrade's
// transaction once the rows are copied and the earlier table is dropped, before
// the term index is built and the transaction committed. Empty by default; not
// to be changed while a library is being opened.
void set_upgrade_fault_hook(std::function<void(sqlite3*)> hook);

}  // namespace tarnwick::core::store_detail
