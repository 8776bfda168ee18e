#pragma once
// Private to the store's own .cpp files: how a Store serialises its writes.
// The Writer owns the process's one write lock, the write batch that may hold
// it across many writes, the postings such a batch holds back (PendingIndex)
// and the term index a first scan defers. Nothing outside src/core/store
// includes this.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/block_list.h"
#include "core/base/error.h"
#include "core/base/hash_slots.h"
#include "core/store/store_sqlite.h"

namespace tarnwick::core::store_detail {

// The postings and vocabulary changes a write batch holds back, to write them
// sorted by term when it commits: each page of the term indexes is then
// visited once per batch rather than once per document. Each distinct term's
// text is kept once, in blocks, and numbered; a posting is 16 bytes. Used only
// on the batch's thread, while the batch holds the write lock.
class PendingIndex {
 public:
  // Where the held rows stood, to drop what a failed write added.
  struct Mark {
    std::size_t postings = 0;
    std::size_t vocab = 0;
  };

  // The number of `term` (whose term_hash is `hash`) in this batch, given it
  // when first seen.
  std::uint32_t term(std::string_view text, std::size_t hash);
  // Holds a posting of term number `term` in passage `chunk_id`.
  void hold(std::int64_t chunk_id, std::uint32_t term, std::int64_t tf);
  // Holds a rise of `passages` in the document frequency of term number `term`.
  void count(std::int64_t passages, std::uint32_t term);

  bool empty() const { return postings_.empty() && vocab_.empty(); }
  std::size_t postings() const { return postings_.size(); }
  // Whether it may hold postings of a passage numbered `highest` or lower.
  bool may_hold_passages_up_to(std::int64_t highest) const {
    return !empty() && highest >= lowest_chunk_;
  }
  // Whether it holds as much as a batch may before writing it out.
  bool full() const;

  Mark mark() const { return {postings_.size(), vocab_.size()}; }
  void truncate(Mark mark);

  // Writes every held row into `postings` and `vocab` on `c`: appended in
  // passage order when `appending` (the term index is left out meanwhile),
  // otherwise in term order; builds the term index first when it is missing
  // and not `appending`. Returns how many postings it wrote. Throws
  // Error("DatabaseError") with some rows written: the caller rolls back. The
  // held rows stay until `clear`.
  std::size_t write(Connection& c, bool appending);
  // Drops every held row and gives back the tables' memory.
  void clear() noexcept;

 private:
  struct Posting {
    std::int64_t chunk_id;
    std::uint32_t term;
    std::uint32_t tf;
  };
  struct Vocab {
    std::int64_t passages;
    std::uint32_t term;
  };
  struct Term {
    std::string_view text;  // in a block of `text_`
    std::size_t hash;
  };

  // Numbers the held postings by their term's rank in text order; returns
  // whether they came in passage order.
  bool renumber_postings(const std::vector<std::uint32_t>& rank);
  // Orders the held postings for `write`, block by block.
  void sort_postings(bool appending, bool in_passage_order, std::size_t terms);
  // Merges the vocabulary changes into one per term, in text order.
  void merge_vocab(const std::vector<std::uint32_t>& rank);
  // `order`: the term numbers by rank.
  void insert_postings(Connection& c, bool appending, bool in_passage_order,
                       const std::vector<std::uint32_t>& order);
  void insert_vocab(Connection& c, const std::vector<std::uint32_t>& order);

  BlockList<Posting> postings_;
  BlockList<Vocab> vocab_;
  std::vector<Term> terms_;
  HashSlots term_slots_{1u << 12};
  std::vector<std::unique_ptr<char[]>> text_;
  char* text_free_ = nullptr;
  std::size_t text_left_ = 0;
  std::size_t term_bytes_ = 0;
  std::int64_t lowest_chunk_ = 0;  // lowest passage id among the postings
};

// One per Store, owned by it: serialises every write of the process, runs the
// write batch (one at a time, on the thread that began it) and keeps the
// state of a deferred term index. Writes run through `run`; any thread may
// call it. The batch's operations are for the batch's thread only.
class Writer {
 public:
  explicit Writer(std::filesystem::path db_path);
  ~Writer();  // lets go of the scan lock
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `body(c)` as one write: outside a batch under the write lock in a
  // transaction of its own, committed before the lock is released and rolled
  // back when anything throws; on the batch's thread as a savepoint of the
  // batch's transaction, undone alone when it throws. Returns what `body`
  // returns; rethrows what it throws.
  template <typename Fn>
  auto run(Connection& c, Fn&& body);

  // The lock every write of the process takes; held by a batch while its
  // transaction is open.
  std::mutex& write_lock() { return write_lock_; }
  // Takes the write lock, counted among the waiters meanwhile so that a
  // running batch commits and lets go of it.
  std::unique_lock<std::mutex> lock_for_writing();

  // --- The batch (its thread only, unless said otherwise) ---------------------

  // Whether the calling thread runs this Store's batch (any thread).
  bool in_batch() const;
  // Makes the calling thread the batch's and sets its connection up for
  // batching. Throws Error("DatabaseError") when a batch is already open or
  // the settings fail (no batch then).
  void begin_batch(Connection& c, std::chrono::milliseconds budget);
  // Ends the batch: commits what is open, builds deferred indexes and
  // restores the connection's usual settings on `c` (none when the thread's
  // connection is gone: its transaction went with it). A failure is kept
  // (`failure`). Never throws.
  void end_batch(Connection* c) noexcept;
  // Writes what is held back and commits when a transaction is open. Throws
  // when either fails (the transaction is then rolled back).
  void commit(Connection& c);
  // Commits when another thread waits to write or the budget is spent.
  void yield_to_writers(Connection& c);
  // Writes the postings held back, inside the open transaction. Throws when
  // that fails: the whole transaction is then rolled back, unless
  // `inside_write`, for a write (see `run`) that made the batch write what
  // was held back before it began: the rows held are then its own, and its
  // failure undoes them with the rest of it.
  void flush(Connection& c, bool inside_write = false);
  PendingIndex& pending() { return pending_; }
  // Why the last batch ended without all of its writes committed (any thread).
  std::optional<Error> failure() const;
  // Keeps what was thrown where a batch ends, unless a failure is kept already.
  void keep_failure(std::exception_ptr thrown) noexcept;

  // --- The deferred term index ----------------------------------------------

  // Drops the term index of a library with no passages, for the batch's
  // postings to be appended; false when it holds passages, another process's
  // first scan defers it, or this Store defers it already.
  bool defer_indexes(Connection& c);
  bool indexes_deferred() const { return indexes_deferred_.load(); }
  // Postings written since the index was deferred (0 when it is not).
  std::int64_t deferred_postings() const;
  // Builds a deferred index in a transaction of its own (committing the
  // calling thread's batch first). Throws Error("DatabaseError"); the index
  // is then built when the library is next opened.
  void restore_indexes(Connection& c);
  // Lets go of the scan lock taken by `defer_indexes`.
  void release_scan_lock() noexcept;

 private:
  // Opens the batch's transaction when none is open.
  void open(Connection& c);
  // After a write of the batch failed: undoes that write alone, or forgets
  // the transaction SQLite already rolled back itself.
  void lost(Connection& c, PendingIndex::Mark mark) noexcept;
  // Rolls the batch's transaction back and lets go of the write lock.
  void abandon(Connection& c) noexcept;
  // After a write of the batch: commits when another thread waits to write or
  // the budget is spent; writes the held postings out when they fill the
  // memory allowed.
  void after_write(Connection& c);

  const std::filesystem::path db_path_;
  std::mutex write_lock_;
  std::atomic<int> write_waiters_{0};
  // The batch's thread; none when no batch lives.
  std::atomic<std::thread::id> batch_thread_{};
  // The batch's hold on `write_lock_` while its transaction is open, since
  // when, and how long it may stay open. Used by the batch's thread only.
  std::unique_lock<std::mutex> batch_hold_;
  std::chrono::steady_clock::time_point batch_since_{};
  std::chrono::milliseconds batch_budget_{0};
  // The batch's held-back rows. Non-empty only while the batch holds
  // `write_lock_`, so a writer of another thread (holding it) finds it empty.
  PendingIndex pending_;
  std::atomic<bool> indexes_deferred_{false};
  std::atomic<int> scan_lock_fd_{-1};
  // Postings written while the index is deferred; changed under `write_lock_`.
  std::int64_t postings_written_ = 0;
  mutable std::mutex failure_mutex_;
  std::optional<Error> failure_;  // guarded by failure_mutex_
};

template <typename Fn>
auto Writer::run(Connection& c, Fn&& body) {
  if (!in_batch()) {
    const auto lock = lock_for_writing();
    return in_transaction(c, std::forward<Fn>(body));
  }
  open(c);
  const PendingIndex::Mark mark = pending_.mark();
  c.exec("SAVEPOINT write");
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Connection&>>) {
    try {
      body(c);
      c.exec("RELEASE write");
    } catch (...) {
      lost(c, mark);
      throw;
    }
    after_write(c);
  } else {
    std::optional<std::invoke_result_t<Fn&, Connection&>> result;
    try {
      result.emplace(body(c));
      c.exec("RELEASE write");
    } catch (...) {
      lost(c, mark);
      throw;
    }
    after_write(c);
    return std::move(*result);
  }
}

}  // namespace tarnwick::core::store_detail
