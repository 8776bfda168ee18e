#pragma once
// Private to the store's own .cpp files: every passage's length kept in blocks
// of consecutive passage ids, so that a query learns the lengths of thousands
// of passages from a few dozen rows instead of one index lookup per passage.
//
// A block is one row of chunk_length_blocks: `block` is the passage id divided
// by kLengthBlockIds, `lengths` a blob of kLengthBlockIds little-endian 32-bit
// lengths, -1 where no passage has that id. The blocks are kept by this
// program's writes, not by triggers, so another writer (an earlier version of
// this program, a tool) may change passages without them. The meta row
// `length_blocks` therefore holds the passage totals (chunk_totals) as they
// were when the blocks were last brought up to date: the blocks describe the
// passages exactly when it equals the totals. A write that finds them out of
// date leaves them so; opening the library rebuilds them. Every function runs
// on the calling thread's connection, inside the caller's transaction where it
// writes, and throws Error("DatabaseError") when SQLite fails.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/store/store_sqlite.h"

namespace tarnwick::core::store_detail {

inline constexpr std::int64_t kLengthBlockIds = 1024;

inline constexpr const char* kLengthBlocks = R"sql(
CREATE TABLE IF NOT EXISTS chunk_length_blocks (
  block INTEGER PRIMARY KEY,
  lengths BLOB NOT NULL
);
)sql";

// What changed in the passages by one write: (id, length) of each passage
// inserted, or of each passage deleted.
struct PassageChange {
  std::vector<std::pair<std::int64_t, std::int64_t>> passages;
  bool deleted = false;
};

// Brings the blocks up to date with `change`, made just before in the same
// transaction, when they were up to date before it; otherwise leaves them as
// they are (out of date).
void record_passage_change(Connection& c, const PassageChange& change);

// Whether the blocks describe the passages as they are now.
bool length_blocks_current(Connection& c);
// Whether they are up to date or were found, for the passages as they are
// now, to be unable to hold them (an id or a length out of range): then
// building them again would change nothing.
bool length_blocks_settled(Connection& c);

// Builds every block again from the passages and marks them up to date (or
// unable to hold them). Run inside a write transaction.
void rebuild_length_blocks(Connection& c);

// Every passage's length by id (-1 where there is none) from the blocks, when
// they are up to date and dense enough for a table by id (at most four entries
// per passage, beyond a fixed allowance); otherwise none.
std::optional<std::vector<std::int32_t>> lengths_from_blocks(Connection& c);

}  // namespace tarnwick::core::store_detail
