#pragma once
// Private to the store's own .cpp files: the connection settings that opening,
// write batches and index builds switch between, the building of the postings
// indexes, and the lock that tells other openers a first scan is leaving the
// term index out. Nothing outside src/core/store includes this.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/store/store_sqlite.h"

namespace tarnwick::core::store_detail {

// How long a connection waits for another's lock before the write fails.
inline constexpr auto kBusyTimeout = std::chrono::seconds(30);
// How long a long write batch pauses between its transactions, and an opening
// that met another opener's lock before it tries again.
inline constexpr auto kHandOver = std::chrono::milliseconds(3);

// Tuning that changes no result, only speed (measured in bench/store_bench):
// a document touches about one index page per distinct term, so the default
// 2 MiB page cache re-reads most of them for every document, and the default
// checkpoint threshold (1,000 pages) made every document's commit run a
// checkpoint with its two syncs. The cache is allocated as it fills.
inline constexpr const char* kUsualCache = "PRAGMA cache_size=-32768;";
// The write-ahead log is cut back to 64 MiB once checkpointed, so that the
// larger log of a write batch does not keep its disk space.
inline constexpr const char* kTuning = "PRAGMA journal_size_limit=67108864;";
inline constexpr std::int64_t kUsualCheckpointBytes = 32 * 1'048'576;

// Building an index sorts every posting: in files rather than in memory, where
// the connection otherwise keeps its temporary data, with helper threads that
// sort runs beside the connection's own thread (see docs/performance.md).
inline constexpr const char* kIndexBuilding = "PRAGMA temp_store=FILE; PRAGMA threads=4;";
inline constexpr const char* kUsualTemporary = "PRAGMA temp_store=MEMORY; PRAGMA threads=0;";

// Sets the checkpoint threshold of `c` to about `bytes` of log. Throws
// Error("DatabaseError").
void checkpoint_every(Connection& c, std::int64_t bytes);

// Builds the postings' term index when it is missing (one sorted pass), with
// any other object of the schema that is. Throws Error("DatabaseError").
void build_postings_indexes(Connection& c);

// Takes the lock a first scan holds while it leaves the term index out: a
// descriptor to close to let go of it, or -1 when another process holds it or
// it cannot be taken. The lock goes with its holder's process.
int take_scan_lock(const std::filesystem::path& db);
// Whether a live process holds that lock on `db`.
bool scan_lock_held(const std::filesystem::path& db);

}  // namespace tarnwick::core::store_detail
