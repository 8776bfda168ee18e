#pragma once
// Store: the library database, one SQLite file holding the registered folders,
// one row per file, the passages cut from each file, our own inverted index
// (postings + vocabulary with per-passage document frequencies), passage
// embeddings and a small meta table.
//
// Ownership and threads: one Store is shared by every thread of the process.
// Each thread gets its own SQLite connection, opened lazily on first use and
// closed by `close` on that thread, when the thread ends, or when the Store is
// destroyed (a Store must not be destroyed while another thread is inside one of
// its operations). Reads take no lock. Every write of the process is serialised
// by one non-reentrant write lock and runs as one explicit transaction that is
// committed before the lock is released; a write whose statement fails is rolled
// back before the lock is released, so nothing half-done is ever committed later.
// Several processes may share the file: WAL mode and a 30 s busy time-out.
//
// Failures: every SQLite error is thrown as core::Error of kind "DatabaseError"
// carrying SQLite's message. The store catches nothing, except where a write
// batch ends (a destructor): that failure is kept (`last_batch_failure`).
//
// The store never tokenizes: callers pass each passage's term counts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/text/term_counts.h"

namespace tarnwick::core {

namespace store_detail {
struct Connection;
struct Registry;
class Writer;
}  // namespace store_detail

class StoreTestAccess;

inline constexpr int kSchemaVersion = 1;

// The schema script: ten CREATE ... IF NOT EXISTS statements run in one call,
// so running it on an existing database changes nothing. A library written by
// an earlier version, with postings in their earlier layout, is brought to
// this one when it is opened.
extern const char* const kSchema;

// One `documents` row. `added_at` and `indexed_at` are not part of the record.
struct DocumentRow {
  std::int64_t id = 0;
  std::string path{};
  std::string folder{};
  std::string title{};
  std::string ext{};
  std::int64_t bytes = 0;
  double mtime = 0.0;
  std::string sha256{};
  std::int64_t chunk_count = 0;
  std::string status{};
  std::optional<std::string> error{};

  // The last component of `path` (the file name).
  std::string name() const;

  bool operator==(const DocumentRow&) const = default;
};

// One `chunks` row (a stored passage).
struct ChunkRow {
  std::int64_t id = 0;
  std::int64_t doc_id = 0;
  std::int64_t ordinal = 0;
  std::optional<std::string> heading{};
  std::optional<int> page{};
  std::int64_t length = 0;  // code points of `text`
  std::string text{};

  bool operator==(const ChunkRow&) const = default;
};

// The distinct terms of a document's `postings` (below), in the order first met
// (passage by passage, each passage's terms in order), with the passages that
// hold each. Made for postings with one pair per passage, in passage order; for
// any other postings it stays empty.
struct DocumentTerms {
  struct Term {
    std::uint64_t hash = 0;     // term_hash of its text
    std::uint32_t pair = 0;     // where first met: the pair of `postings`
    std::uint32_t row = 0;      // and its place among that pair's counts
    std::int64_t passages = 0;  // how many passages hold it
  };
  std::vector<Term> terms{};
  std::vector<std::uint32_t> of_row{};  // each count of every pair in turn: its term

  static DocumentTerms of(const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                          std::size_t chunks);
  // Whether this was made from `postings` (checked by shape, not term by term).
  bool describes(const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                 std::size_t chunks) const;
};

// A slice of a document's passages, written after those a DocumentInput
// holds whole: the passages in order (their ordinals carry on from the slice
// before) and their term counts, paired with positions in this slice's
// `chunks` as in DocumentInput's `postings`.
struct PassageSlice {
  std::vector<Chunk> chunks{};
  std::vector<std::pair<std::size_t, TermCounts>> postings{};
};

// Writes one slice of a document inside the document's write; the slice's
// passages and counts may be cleared or freed once it returns.
using WriteSlice = std::function<void(PassageSlice&)>;

// The named arguments of `Store::upsert_document`. Use designated initializers:
//   store.upsert_document({.path = p, .folder = f, .title = t, ...});
struct DocumentInput {
  std::string path{};
  std::string folder{};
  std::string title{};
  std::string ext{};      // lower case, with the dot
  std::int64_t size = 0;  // bytes
  double mtime = 0.0;
  std::string sha256{};
  std::vector<Chunk> chunks{};
  // (passage index = 0-based position in `chunks`, its term counts); when an
  // index occurs twice the later pair wins; indexes outside `chunks` are ignored.
  std::vector<std::pair<std::size_t, TermCounts>> postings{};
  std::string status = "indexed";
  std::optional<std::string> error{};
  // Stored only while `folder` is registered, checked inside the write's own
  // transaction, so that a folder removed meanwhile (by any process) gets
  // nothing back; upsert_document then stores nothing and returns 0.
  bool only_in_registered_folder = false;
  // Optional: the document's distinct terms, worked out from `postings` before
  // the document reaches the store (a scan does it on the thread that read the
  // file, so that the one thread that writes need not). Ignored unless it
  // describes `postings` as they are.
  DocumentTerms terms{};
  // Optional, for a document too large to hold all its passages and counts at
  // once: called once on the writing thread, inside the document's write and
  // after `chunks` are written, it hands the rest of the passages to its
  // argument a slice at a time. Whatever it throws undoes the whole document
  // and propagates from upsert_document.
  std::function<void(const WriteSlice&)> more_passages{};
};

// The summary counts, in their fixed key order.
struct Summary {
  std::int64_t documents = 0;  // rows with status "indexed"
  std::int64_t bytes = 0;      // sum of their sizes
  std::int64_t skipped = 0;    // rows with any other status
  std::int64_t passages = 0;   // chunks rows
  std::int64_t folders = 0;    // folders rows

  // ("documents", n), ("bytes", n), ("skipped", n), ("passages", n), ("folders", n).
  std::vector<std::pair<std::string, std::int64_t>> items() const;

  bool operator==(const Summary&) const = default;
};

// Packs a vector as consecutive little-endian IEEE-754 single-precision values
// (each element rounded to the nearest float), 4 bytes each, no header.
std::string pack_vector(const std::vector<double>& values);
std::string pack_vector(const std::vector<float>& values);

// Reads a packed blob back; the element count comes from the blob's length.
// Throws Error("DatabaseError") when the length is not a multiple of 4.
std::vector<float> unpack_vector(std::string_view blob);

class Store {
 public:
  // Creates the parent folder of `db_path` (with missing ancestors), opens this
  // thread's connection (creating the file when missing) and applies the schema
  // and the meta row. Throws Error on failure (no Store then exists).
  explicit Store(std::filesystem::path db_path);
  // Closes every connection this Store still has open, on any thread.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Closes the calling thread's connection, if any; other threads keep theirs.
  void close();

  // --- Folders --------------------------------------------------------------

  // Registers (or re-registers, replacing time and flag) a folder.
  void add_folder(const std::string& path, bool recursive = true);

  // Deletes the folder row, then every document stored under `path` (one
  // transaction each). While a first scan of this process defers the postings
  // indexes, the documents are left to that scan, which deletes them when it
  // ends, so this never builds the indexes on the caller's thread. Returns the
  // number of documents removed or left to go (0 for an unknown folder).
  std::int64_t remove_folder(const std::string& path);

  // Deletes every document whose folder is not registered (what a removal
  // left to a scan, or a process that died between the two steps of a
  // removal). Returns how many went.
  std::int64_t delete_unregistered_documents();

  // (path, recursive) pairs ordered by path.
  std::vector<std::pair<std::string, bool>> folders();

  // Notes that a scan looked through every file of `folder` at `when` (seconds
  // since the epoch). Kept in the meta table.
  void note_folder_checked(const std::string& folder, double when);
  // When each registered folder was last looked through completely, in
  // seconds since the epoch; absent for a folder not checked since it was
  // (re-)registered.
  std::unordered_map<std::string, double> folder_checked_times();

  // --- Documents ------------------------------------------------------------

  std::optional<DocumentRow> document_by_path(const std::string& path);
  std::optional<DocumentRow> document(std::int64_t doc_id);

  // The documents of `folder`, or all of them when it is absent or empty,
  // ordered by title (binary collation).
  std::vector<DocumentRow> documents(const std::optional<std::string>& folder = std::nullopt);

  // path -> (mtime, bytes) for every document stored under `folder`.
  std::unordered_map<std::string, std::pair<double, std::int64_t>> paths_in_folder(
      const std::string& folder);

  // Deletes a document with its passages, postings and embeddings, lowering
  // the document frequencies, in one transaction. An unknown id is no error.
  void delete_document(std::int64_t doc_id);

  // Replaces the document stored for `args.path` (if any) by a new row with new
  // passages and postings; keeps the old row's `added_at`. Removing the old
  // row and writing the new one, every slice of it included, is one write: a
  // failure anywhere (or whatever `more_passages` throws) leaves the old
  // version as it was, and readers never see a partly written document. In a
  // batch, a document given in slices has the batch's held-back postings
  // written first and its own written slice by slice, so its postings are
  // never all held at once. Returns the new document id (0 when
  // `only_in_registered_folder` kept it out; the old version then stays).
  std::int64_t upsert_document(const DocumentInput& args);

  // Runs VACUUM on this thread's connection under the write lock.
  void vacuum();

  // While a WriteBatch lives, the writes its thread makes through this Store
  // (upsert_document, delete_document, ...) share one transaction instead of
  // committing one by one: each write becomes a savepoint, so a failing write
  // still leaves nothing of itself behind, and the transaction is committed
  // once it has been open for `budget`, when another thread of this process is
  // waiting to write (`yield_to_writers`, and after every write), and when the
  // batch ends. Many documents per commit spare rewriting the same index pages
  // for each. A crash loses at most the uncommitted writes; the file stays
  // intact. Writes of other threads wait for the next commit; other processes
  // wait under the busy time-out. One batch per Store at a time, on the thread
  // that created it.
  class WriteBatch {
   public:
    explicit WriteBatch(Store& store,
                        std::chrono::milliseconds budget = std::chrono::milliseconds(500));
    // Commits what is still open; a failing commit rolls back (never throws;
    // the failure is kept as the Store's `last_batch_failure`).
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Commits now when a transaction is open. Throws when the commit fails (the
    // transaction is then rolled back).
    void commit();
    // Commits when another thread waits to write or the budget is spent; for a
    // batch's thread that is about to wait for something else.
    void yield_to_writers();

    // For a library that holds no passages yet: drops the postings' term
    // index, so that the batch's postings are appended to the table (kept in
    // passage order) instead of growing an index page by page all over its
    // tree, and builds it again in one sorted pass at `finish` (or when the
    // batch ends). Searches meanwhile read a term's postings from the whole
    // table. A write outside the batch meanwhile, and opening the library
    // after a crash, build it first. Returns whether the index was dropped.
    bool defer_indexes();
    // Postings written since `defer_indexes` dropped indexes that are still to
    // be built (what their building will sort); 0 when none are.
    std::int64_t deferred_postings() const;
    // Commits what is open and builds any deferred indexes. Throws when either
    // fails (the indexes are then built when the library is next opened).
    void finish();

   private:
    Store& store_;
  };

  // Holds one read transaction on this thread's connection while it lives: a
  // run of reads then shares one snapshot and one lock of the file instead of
  // taking them statement by statement (system calls that cost more than a
  // short read). Does nothing when a transaction is already open here. Only
  // reads may run while it lives.
  class ReadTransaction {
   public:
    explicit ReadTransaction(Store& store);
    ~ReadTransaction();  // ends it; never throws
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

   private:
    store_detail::Connection* conn_ = nullptr;  // set when this object began the transaction
  };

  // --- Index reads (ranking path) -------------------------------------------

  // (passage count, average passage length in code points); the average is 1.0
  // when there are no passages or it is exactly 0. Read from the totals that
  // triggers keep (counted when they are missing).
  std::pair<std::int64_t, double> corpus_stats();
  // The same, always counted afresh from the passages.
  std::pair<std::int64_t, double> count_passages();

  // (term, df) for the given terms found in the vocabulary, in the order the
  // rows came, one statement per 900 terms. Empty input: empty result, no
  // statement.
  std::vector<std::pair<std::string, std::int64_t>> document_frequencies(
      const std::vector<std::string>& terms);

  // (chunk_id, tf) of every posting of `term`, in the order returned.
  std::vector<std::pair<std::int64_t, std::int64_t>> postings_for(const std::string& term);

  // Every posting of `term` with the length of its passage (absent when the
  // passage row is missing), in the order `postings_for` returns them.
  struct PostingWithLength {
    std::int64_t chunk_id;
    std::int64_t tf;
    std::optional<std::int64_t> length;
  };
  std::vector<PostingWithLength> postings_with_lengths(const std::string& term);

  // Calls `visit(chunk_id, tf)` for every posting of `term` in passage order,
  // the order `postings_with_lengths` returns them in, as they are read.
  void postings_in_passage_order(const std::string& term,
                                 const std::function<void(std::int64_t, std::int64_t)>& visit);

  // Calls `visit(chunk_id, tf)` for every posting of `term` in the passages
  // `chunk_ids` (ascending), in passage order: a lookup per passage rather
  // than a read of every posting, for a common term met in few passages.
  void postings_in_passages(const std::string& term, const std::vector<std::int64_t>& chunk_ids,
                            const std::function<void(std::int64_t, std::int64_t)>& visit);

  // Every passage's length by passage id (-1 where there is no passage), kept
  // on this thread's connection while the file is unchanged: no commit by any
  // other connection (its data version) and no change through this one.
  // They are read from the length blocks (one per 1,024 ids) once the lookups
  // the callers would make instead (`lookups`, added up on the connection)
  // cost more than reading every block, or, when the blocks are out of date,
  // from the passages' index once the lookups reach a quarter of the passages;
  // until then, and when the ids are too sparse for a table by id, none is
  // returned.
  const std::vector<std::int32_t>* passage_lengths(std::int64_t lookups);

  // chunk id -> length, for the ids that exist (batches of 900).
  std::unordered_map<std::int64_t, std::int64_t> chunk_lengths(
      const std::vector<std::int64_t>& chunk_ids);

  // chunk id -> passage, for the ids that exist (batches of 900).
  std::unordered_map<std::int64_t, ChunkRow> chunks(const std::vector<std::int64_t>& chunk_ids);

  // All passages of one document ordered by ordinal.
  std::vector<ChunkRow> chunks_of_document(std::int64_t doc_id);

  // --- Embeddings -----------------------------------------------------------

  // Stores (replacing any earlier vector of any model) one vector per passage,
  // in one transaction. Empty `rows` does nothing and takes no lock. A passage
  // that no longer exists fails the foreign key and the whole batch is refused.
  void store_embeddings(const std::string& model,
                        const std::vector<std::pair<std::int64_t, std::vector<double>>>& rows);

  // (chunk id, vector) of the given passages that hold a vector of `model`, in
  // the order the rows came, batch after batch. Throws on a damaged blob.
  std::vector<std::pair<std::int64_t, std::vector<float>>> embeddings_for(
      const std::vector<std::int64_t>& chunk_ids, const std::string& model);

  // Up to `limit` passage ids with no vector of `model`.
  std::vector<std::int64_t> unembedded_chunk_ids(const std::string& model,
                                                 std::int64_t limit = 500);

  std::int64_t embedding_count(const std::string& model);

  // Deletes every stored vector.
  void clear_embeddings();

  // --- Counts ---------------------------------------------------------------

  // Three reads without a shared snapshot.
  Summary summary();

  // --- Write batches ----------------------------------------------------------

  // Why the last write batch of this Store ended without all of its writes
  // committed (its end cannot throw): the failure of its final commit, of
  // building the indexes it deferred or of restoring the connection's usual
  // settings. Absent when it ended well or no batch
  // has ended; cleared when the next batch begins. Any thread may ask.
  std::optional<Error> last_batch_failure() const;

 private:
  friend class StoreTestAccess;
  using Connection = store_detail::Connection;

  // The calling thread's connection, opened on first use (busy time-out 30 s,
  // WAL, synchronous NORMAL, foreign keys on, temporary storage in memory).
  // Never shared with another thread.
  Connection& connection();
  // Applies the schema and the meta row on this thread's connection; brings a
  // library of an earlier version up to date and builds what is missing.
  void init_schema();
  // Deletes the documents matching an SQL condition on `documents` with at
  // most one parameter, each in a transaction of its own.
  std::int64_t delete_documents_where(const char* condition,
                                      const std::optional<std::string>& value);
  // The body of delete_document, inside a write already open on `c`.
  void delete_document_rows(Connection& c, std::int64_t doc_id);
  // Writes passages of document `doc_id` with their counts (see DocumentInput)
  // inside a write open on `c`: held back in a batch, otherwise written.
  // `terms` may describe `postings`. Returns how many passages it wrote.
  std::int64_t write_passages(Connection& c, std::int64_t doc_id, const std::vector<Chunk>& chunks,
                              const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                              const DocumentTerms* terms);

  std::filesystem::path db_path_;
  std::uint64_t id_;  // unique per Store, never reused
  // This Store's open connections, one per thread; shared with each thread's
  // slot so that either side may close them.
  std::shared_ptr<store_detail::Registry> registry_;
  // The write lock, the write batch and the deferred postings index.
  std::unique_ptr<store_detail::Writer> writer_;
};

}  // namespace tarnwick::core
