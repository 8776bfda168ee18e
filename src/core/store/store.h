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
// carrying SQLite's message. The store catches nothing.
//
// The store never tokenizes: callers pass each passage's term counts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/block_list.h"
#include "core/base/hash_slots.h"
#include "core/text/term_counts.h"
#include "core/base/types.h"

struct sqlite3;

namespace tarnwick::core {

namespace store_detail {
struct Connection;
struct Registry;
}  // namespace store_detail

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
    std::uint64_t hash = 0;      // term_hash of its text
    std::uint32_t pair = 0;      // where first met: the pair of `postings`
    std::uint32_t row = 0;       // and its place among that pair's counts
    std::int64_t passages = 0;   // how many passages hold it
  };
  std::vector<Term> terms{};
  std::vector<std::uint32_t> of_row{};  // each count of every pair in turn: its term

  static DocumentTerms of(const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                          std::size_t chunks);
  // Whether this was made from `postings` (checked by shape, not term by term).
  bool describes(const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                 std::size_t chunks) const;
};

// The named arguments of `Store::upsert_document`. Use designated initializers:
//   store.upsert_document({.path = p, .folder = f, .title = t, ...});
struct DocumentInput {
  std::string path{};
  std::string folder{};
  std::string title{};
  std::string ext{};  // lower case, with the dot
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

  // The calling thread's connection, opened on first use (busy time-out 30 s,
  // WAL, synchronous NORMAL, foreign keys on, temporary storage in memory).
  // Never share it with another thread.
  sqlite3* conn();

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
  // passages and postings; keeps the old row's `added_at`. The old row is
  // deleted and committed first, so a failing insertion leaves the document
  // absent. Returns the new document id (0 when `only_in_registered_folder`
  // kept it out).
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
    // Commits what is still open; a failing commit rolls back (never throws).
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
  // The same, always counted afresh.
  std::pair<std::int64_t, double> _count_passages();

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
  // Reading them all costs about what looking up a quarter of them one by one
  // does, so they are read only once the lookups the callers would make
  // instead (`lookups`, added up on the connection) reach that; until then,
  // and when the ids are too sparse for a table by id, none is returned.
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

 private:
  using Connection = store_detail::Connection;

  Connection& _conn();
  void _init_schema();
  // Deletes the documents matching an SQL condition on `documents` with at
  // most one parameter, each in a transaction of its own.
  std::int64_t _delete_documents_where(const char* condition,
                                       const std::optional<std::string>& value);
  void _decrement_df(Connection& c, const std::vector<std::int64_t>& chunk_ids);
  // Runs `body(connection)` under the write lock inside one transaction,
  // committed before the lock is released and rolled back when anything throws.
  template <typename Fn>
  auto _write(Fn&& body);
  bool _in_batch() const;
  // The batch's side of `_write`: opens the shared transaction when needed,
  // then after the write's savepoint commits when it is due; `_batch_lost`
  // notes a transaction SQLite rolled back itself after a failure.
  void _batch_open(Connection& c);
  void _batch_after_write(Connection& c);
  struct PendingMark {
    std::size_t postings, vocab;
  };
  void _batch_lost(Connection& c, PendingMark pending_mark) noexcept;
  void _batch_commit(Connection& c);
  // Writes the postings held back in a batch, sorted by term, so that each
  // page of the term indexes is visited once per batch rather than once per
  // document. A failure rolls the whole transaction back.
  void _batch_flush(Connection& c);
  void _batch_abandon(Connection& c) noexcept;
  // Takes the write lock, counted among the waiters meanwhile so that a
  // running batch commits and lets go of it.
  std::unique_lock<std::mutex> _lock_for_writing();
  // Builds the indexes a batch deferred, in a transaction of its own.
  void _restore_indexes();
  // Lets go of the lock that tells other openers a first scan defers the
  // indexes (see defer_indexes).
  void _release_scan_lock() noexcept;

  std::filesystem::path db_path_;
  std::uint64_t id_;                    // unique per Store, never reused
  std::shared_ptr<store_detail::Registry> _local;     // this Store's open connections, per thread
  std::mutex _write_lock;
  // Write batching: the batch's thread (none when no batch lives), whether its
  // transaction is open (then it holds `_batch_hold` on `_write_lock`), since
  // when, and how many other threads are waiting for the write lock.
  std::atomic<std::thread::id> _batch_thread{};
  std::unique_lock<std::mutex> _batch_hold;
  std::chrono::steady_clock::time_point _batch_since{};
  std::chrono::milliseconds _batch_budget{0};
  // Held-back rows, 16 bytes each; `term` numbers the term's text in
  // `_batch_terms`, where each distinct term of the batch is kept once.
  struct PendingPosting {
    std::int64_t chunk_id;
    std::uint32_t term;
    std::uint32_t tf;
  };
  struct PendingVocab {
    std::int64_t passages;
    std::uint32_t term;
  };
  // The number of `term` (whose term_hash is `hash`) in this batch, given it
  // when first seen.
  std::uint32_t _batch_term(std::string_view term, std::size_t hash);
  void _batch_clear() noexcept;
  BlockList<PendingPosting> _batch_postings;
  BlockList<PendingVocab> _batch_vocab;
  // Each distinct term of the batch, by number: its text is kept in blocks of
  // `_batch_text`, and a table of hash slots finds it.
  struct BatchTerm {
    std::string_view text;
    std::size_t hash;
  };
  std::vector<BatchTerm> _batch_terms;
  HashSlots _batch_term_slots{1u << 12};
  std::vector<std::unique_ptr<char[]>> _batch_text;
  char* _batch_text_free = nullptr;
  std::size_t _batch_text_left = 0;
  std::size_t _batch_term_bytes = 0;
  std::int64_t _batch_lowest_chunk = 0;  // lowest passage id among them
  std::atomic<int> _write_waiters{0};
  std::atomic<bool> _indexes_deferred{false};
  std::atomic<int> _scan_lock_fd{-1};
  std::int64_t _batch_postings_written = 0;
};

}  // namespace tarnwick::core
