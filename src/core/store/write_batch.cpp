// Write batching: the write lock, the batch's shared transaction, the postings
// it holds back and writes sorted by term, and the term index a first scan
// defers and builds at its end.

#include "core/store/write_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "core/base/process_memory.h"
#include "core/store/store.h"
#include "core/store/store_internal.h"

namespace tarnwick::core {

using store_detail::Connection;
using store_detail::Stmt;

namespace {

// Postings a write batch holds back before writing them (16 bytes each, plus
// the text of each distinct term once).
constexpr std::size_t kMaxPendingPostings = 1'048'576;
constexpr std::size_t kMaxPendingTermBytes = 64 * 1'048'576;
// A batch of this many postings or more gives its freed memory back once written.
constexpr std::size_t kLargeBatchPostings = 262'144;
// Each distinct term's text is kept in blocks of at least this size.
constexpr std::size_t kTextBlock = 256 * 1024;

// A write batch writes its postings in term order, so the pages it needs stay
// few and a small cache serves it as well as a large one. Its transactions
// rewrite many of the same index pages one after another; a checkpoint copies
// only the latest version of each page, so checkpointing every 256 MiB of log
// instead of every 32 MiB halves what a first scan spends committing. The
// connection gets its usual settings back when the batch ends.
//
// A batch also leaves foreign keys unchecked. Each document's writes sit in a
// savepoint that undoes them on any failure, yet SQLite gives a statement that
// may abort halfway its own journal, a copy of every page it first touches:
// each passage's insertion (for the totals trigger and the passage's foreign
// key) and each multi-row insertion of postings, an eighth of the storing
// thread's time with 16 KiB pages. So the batch's insertions fail rather than
// abort (OR FAIL, which needs no such copy; the savepoint or the batch's
// transaction is rolled back anyway), and the keys it would check hold by
// construction: a passage is written with the id of the document just
// inserted, and deleting a document deletes its passages, postings and
// embeddings first, without relying on the cascade.
constexpr const char* kBatchSettings = "PRAGMA cache_size=-8192; PRAGMA foreign_keys=OFF;";
constexpr const char* kBatchEnded = "PRAGMA foreign_keys=ON;";
constexpr std::int64_t kBatchCheckpointBytes = 256 * 1'048'576;

// The orders of held postings: by term then passage (how the term index is
// laid out), by passage then term (the table's own order), and the key of a
// sort by term that keeps the order they came in. A passage holds each term
// once, so no two postings are equal in either order.
constexpr auto kPostingOrder = [](const auto& a, const auto& b) {
  return a.term != b.term ? a.term < b.term : a.chunk_id < b.chunk_id;
};
constexpr auto kPassageOrder = [](const auto& a, const auto& b) {
  return a.chunk_id != b.chunk_id ? a.chunk_id < b.chunk_id : a.term < b.term;
};
constexpr auto kTermOf = [](const auto& p) { return p.term; };

// Runs an insertion of `n` rows of `columns` values each: `rows_per` rows per
// statement while that many are left, then one row per statement (fewer
// statement steps for the same rows). `bind(stmt, first_parameter, row)` is
// called for rows 0 to n - 1 in that order.
template <typename Bind>
void insert_rows(Connection& c, const std::string& head, const std::string& tail, int columns,
                 std::size_t n, Bind bind) {
  constexpr std::size_t kRowsPer = 64;
  const auto sql = [&](std::size_t rows) {
    std::string one = "(" + store_detail::placeholders(static_cast<std::size_t>(columns)) + ")";
    std::string text = head;
    for (std::size_t r = 0; r < rows; ++r) text += (r ? "," : "") + one;
    return text + tail;
  };
  std::size_t row = 0;
  if (n >= kRowsPer) {
    Stmt many(c, sql(kRowsPer));
    for (; n - row >= kRowsPer; row += kRowsPer) {
      for (std::size_t r = 0; r < kRowsPer; ++r) {
        bind(many, static_cast<int>(r) * columns + 1, row + r);
      }
      many.run();
    }
  }
  if (row < n) {
    Stmt one(c, sql(1));
    for (; row < n; ++row) {
      bind(one, 1, row);
      one.run();
    }
  }
}

// What was thrown, as an Error, to be kept where it cannot be thrown on.
Error as_error(std::exception_ptr thrown) noexcept {
  try {
    std::rethrow_exception(thrown);
  } catch (const Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::kMemoryError, "out of memory");
  } catch (const std::exception& e) {
    return Error(ErrorKind::kInternalError, e.what());
  } catch (...) {
    return Error(ErrorKind::kInternalError, "unknown failure");
  }
}

}  // namespace

namespace store_detail {

// --- PendingIndex ---------------------------------------------------------------

std::uint32_t PendingIndex::term(std::string_view text, std::size_t hash) {
  const auto found = term_slots_.find(
      hash, [&](std::uint32_t n) { return terms_[n].hash == hash && terms_[n].text == text; },
      [&](std::uint32_t n) { return terms_[n].hash; });
  if (!found.fresh) return found.entry;
  // A new term's text goes in the current block, or a new one.
  if (text_left_ < text.size()) {
    const std::size_t size = std::max(kTextBlock, text.size());
    text_.push_back(std::make_unique_for_overwrite<char[]>(size));
    text_free_ = text_.back().get();
    text_left_ = size;
  }
  if (!text.empty()) std::memcpy(text_free_, text.data(), text.size());
  terms_.push_back({std::string_view(text_free_, text.size()), hash});
  term_slots_.take(found.slot);
  text_free_ += text.size();
  text_left_ -= text.size();
  term_bytes_ += text.size();
  return found.entry;
}

void PendingIndex::hold(std::int64_t chunk_id, std::uint32_t term, std::int64_t tf) {
  if (postings_.empty()) lowest_chunk_ = chunk_id;
  lowest_chunk_ = std::min(lowest_chunk_, chunk_id);
  // A passage is a few thousand characters, so its counts fit 32 bits.
  postings_.push_back({chunk_id, term, static_cast<std::uint32_t>(tf)});
}

void PendingIndex::count(std::int64_t passages, std::uint32_t term) {
  vocab_.push_back({passages, term});
}

bool PendingIndex::full() const {
  return postings_.size() >= kMaxPendingPostings || term_bytes_ >= kMaxPendingTermBytes;
}

void PendingIndex::truncate(Mark mark) {
  postings_.truncate(mark.postings);
  vocab_.truncate(mark.vocab);
}

void PendingIndex::clear() noexcept {
  postings_.clear();
  vocab_.clear();
  // Given back whole: a large batch's tables would otherwise stay allocated.
  std::vector<Term>().swap(terms_);
  term_slots_.clear();
  std::vector<std::unique_ptr<char[]>>().swap(text_);
  text_free_ = nullptr;
  text_left_ = 0;
  term_bytes_ = 0;
}

std::size_t PendingIndex::write(Connection& c, bool appending) {
  if (empty()) return 0;
  // Terms in text order once, then the rows by number: far fewer string
  // comparisons than sorting the rows by their text.
  std::vector<std::uint32_t> order(terms_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [this](std::uint32_t a, std::uint32_t b) { return terms_[a].text < terms_[b].text; });
  std::vector<std::uint32_t> rank(terms_.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  const bool in_passage_order = renumber_postings(rank);
  sort_postings(appending, in_passage_order, rank.size());
  merge_vocab(rank);
  // If another process's first scan left the term index out, it is built first.
  if (!appending && !postings_.empty() && !schema_has(c, "index", kTermIndex)) {
    build_postings_indexes(c);
  }
  insert_postings(c, appending, in_passage_order, order);
  insert_vocab(c, order);
  return postings_.size();
}

bool PendingIndex::renumber_postings(const std::vector<std::uint32_t>& rank) {
  // Rows come in passage order, as documents are written one after another;
  // a sort by term that keeps that order within each term is then the order
  // wanted, and takes two passes instead of comparisons.
  bool in_passage_order = true;
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  postings_.for_each([&](Posting& p) {
    p.term = rank[p.term];
    in_passage_order = in_passage_order && p.chunk_id >= previous;
    previous = p.chunk_id;
  });
  return in_passage_order;
}

void PendingIndex::sort_postings(bool appending, bool in_passage_order, std::size_t terms) {
  // While the term index is deferred, the rows are appended in passage order,
  // the table's own, in which a passage's counts already come (sorted by
  // term). Otherwise the term index is the tree they scatter over, so they go
  // in term order.
  if (appending) {
    if (!in_passage_order) postings_.sort_blocks(kPassageOrder);
  } else if (in_passage_order) {
    postings_.sort_blocks_by_key(kTermOf, terms);
  } else {
    postings_.sort_blocks(kPostingOrder);
  }
}

void PendingIndex::merge_vocab(const std::vector<std::uint32_t>& rank) {
  // One vocabulary change per term, in text order.
  std::vector<std::int64_t> passages(rank.size(), 0);
  vocab_.for_each([&](const Vocab& v) { passages[rank[v.term]] += v.passages; });
  vocab_.clear();
  for (std::uint32_t r = 0; r < passages.size(); ++r) {
    if (passages[r] > 0) vocab_.push_back({passages[r], r});
  }
}

void PendingIndex::insert_postings(Connection& c, bool appending, bool in_passage_order,
                                   const std::vector<std::uint32_t>& order) {
  // Rows are bound one after another, so the merged reading serves them.
  const auto write_all = [&](auto in_order) {
    insert_rows(c, "INSERT OR FAIL INTO postings(term, chunk_id, tf) VALUES ", "", 3,
                postings_.size(), [&](Stmt& st, int first, std::size_t) {
                  const Posting& p = in_order.next();
                  st.bind_kept(first, terms_[order[p.term]].text)
                      .bind(first + 1, p.chunk_id)
                      .bind(first + 2, static_cast<std::int64_t>(p.tf));
                });
  };
  struct AsHeld {
    const BlockList<Posting>& rows;
    std::size_t at = 0;
    const Posting& next() { return rows[at++]; }
  };
  if (appending && in_passage_order) {
    write_all(AsHeld{postings_});
  } else if (appending) {
    write_all(postings_.merged(kPassageOrder));
  } else if (in_passage_order) {
    write_all(postings_.in_key_order(kTermOf));
  } else {
    write_all(postings_.merged(kPostingOrder));
  }
}

void PendingIndex::insert_vocab(Connection& c, const std::vector<std::uint32_t>& order) {
  insert_rows(c, "INSERT INTO vocab(term, df) VALUES ",
              " ON CONFLICT(term) DO UPDATE SET df = df + excluded.df", 2, vocab_.size(),
              [&](Stmt& st, int first, std::size_t row) {
                const Vocab& v = vocab_[row];
                st.bind_kept(first, terms_[order[v.term]].text).bind(first + 1, v.passages);
              });
}

// --- Writer: the lock and the batch's transaction -----------------------------------

Writer::Writer(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

Writer::~Writer() { release_scan_lock(); }

bool Writer::in_batch() const {
  return batch_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

std::unique_lock<std::mutex> Writer::lock_for_writing() {
  write_waiters_.fetch_add(1);
  std::unique_lock<std::mutex> lock(write_lock_);
  write_waiters_.fetch_sub(1);
  return lock;
}

void Writer::open(Connection& c) {
  if (batch_hold_.owns_lock()) return;
  auto hold = lock_for_writing();
  c.exec("BEGIN IMMEDIATE");
  batch_hold_ = std::move(hold);
  batch_since_ = std::chrono::steady_clock::now();
}

void Writer::begin_batch(Connection& c, std::chrono::milliseconds budget) {
  std::thread::id none{};
  if (!batch_thread_.compare_exchange_strong(none, std::this_thread::get_id())) {
    throw Error(ErrorKind::kDatabaseError, "a write batch is already open on this library");
  }
  batch_budget_ = budget;
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    failure_.reset();
  }
  try {
    c.exec(kBatchSettings);
    checkpoint_every(c, kBatchCheckpointBytes);
  } catch (...) {
    batch_thread_.store(std::thread::id{}, std::memory_order_release);
    throw;
  }
}

void Writer::end_batch(Connection* c) noexcept {
  if (c) {
    // A failed commit has rolled back, and the next scan writes those documents
    // again; indexes not built are built when the library is next opened.
    try {
      commit(*c);
      restore_indexes(*c);
    } catch (...) {
      keep_failure(std::current_exception());
    }
  } else if (batch_hold_.owns_lock()) {
    // The thread's connection is gone, and its transaction rolled back with it.
    pending_.clear();
    batch_hold_.unlock();
  }
  release_scan_lock();
  if (c) {
    try {
      c->exec(kUsualCache);
      c->exec(kBatchEnded);
      c->exec(kTuning);
      checkpoint_every(*c, kUsualCheckpointBytes);
    } catch (...) {
      keep_failure(std::current_exception());
    }
  }
  batch_thread_.store(std::thread::id{}, std::memory_order_release);
}

void Writer::keep_failure(std::exception_ptr thrown) noexcept {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (!failure_) failure_ = as_error(thrown);  // the first is what went wrong
}

std::optional<Error> Writer::failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return failure_;
}

void Writer::commit(Connection& c) {
  if (!batch_hold_.owns_lock()) return;
  flush(c);
  try {
    c.exec("COMMIT");
  } catch (...) {
    abandon(c);
    throw;
  }
  batch_hold_.unlock();
}

void Writer::yield_to_writers(Connection& c) {
  if (batch_hold_.owns_lock()) after_write(c);
}

void Writer::after_write(Connection& c) {
  if (write_waiters_.load() > 0) {
    commit(c);
  } else if (std::chrono::steady_clock::now() - batch_since_ >= batch_budget_) {
    commit(c);
    // A writer of another process may be polling for the lock: leave it a
    // moment to take it before this batch's next transaction does.
    std::this_thread::sleep_for(kHandOver);
  } else if (pending_.full()) {
    flush(c);
  }
}

void Writer::flush(Connection& c, bool inside_write) {
  if (pending_.empty()) return;
  std::size_t written = 0;
  try {
    const bool appending =
        indexes_deferred_.load() && pending_.postings() > 0 && !schema_has(c, "index", kTermIndex);
    written = pending_.write(c, appending);
  } catch (...) {
    // Some rows are in, others not: nothing of the transaction may stay, or
    // of the write whose rows they are.
    if (!inside_write) abandon(c);
    throw;
  }
  if (indexes_deferred_.load()) postings_written_ += static_cast<std::int64_t>(written);
  pending_.clear();
  // The term table of a large batch, freed among the blocks of the documents
  // still being read, leaves holes the heap keeps: tens of MiB on a large
  // library, which is what made the peak of a long scan.
  if (written >= kLargeBatchPostings) give_back_freed_memory();
}

void Writer::lost(Connection& c, PendingIndex::Mark mark) noexcept {
  if (!batch_hold_.owns_lock()) return;
  // After some failures (a full disk, an I/O error) SQLite has already rolled
  // the whole transaction back; otherwise only the failed write is undone
  // (with the postings it held back) and the writes before it stay for the
  // next commit.
  if (!sqlite3_get_autocommit(c.db) && sqlite3_exec(c.db, "ROLLBACK TO write; RELEASE write",
                                                    nullptr, nullptr, nullptr) == SQLITE_OK) {
    pending_.truncate(mark);
    return;
  }
  abandon(c);
}

void Writer::abandon(Connection& c) noexcept {
  c.rollback();
  pending_.clear();
  if (batch_hold_.owns_lock()) batch_hold_.unlock();
}

// --- Writer: the deferred term index ------------------------------------------------

bool Writer::defer_indexes(Connection& c) {
  commit(c);
  const auto lock = lock_for_writing();
  if (indexes_deferred_.load()) return false;
  // Taken before the indexes go, so that no opening meanwhile builds them.
  const int scan_lock = take_scan_lock(db_path_);
  if (scan_lock < 0) return false;  // another process's first scan is under way
  scan_lock_fd_.store(scan_lock);
  bool dropped = false;
  try {
    // Checked and dropped in one transaction, so that no other process can add
    // passages in between.
    dropped = in_transaction(c, [](Connection& c) {
      if (Stmt(c, "SELECT 1 FROM chunks LIMIT 1").step()) return false;
      c.exec("DROP INDEX IF EXISTS postings_term;");
      return true;
    });
  } catch (...) {
    release_scan_lock();
    throw;
  }
  if (dropped) {
    indexes_deferred_.store(true);
    postings_written_ = 0;
  } else {
    release_scan_lock();
  }
  return dropped;
}

std::int64_t Writer::deferred_postings() const {
  return indexes_deferred_.load() ? postings_written_ : 0;
}

void Writer::restore_indexes(Connection& c) {
  if (!indexes_deferred_.load()) return;
  if (in_batch()) commit(c);
  const auto lock = lock_for_writing();
  if (!indexes_deferred_.load()) return;  // built by another thread meanwhile
  c.exec(kIndexBuilding);
  try {
    // Creates just what is missing.
    in_transaction(c, [](Connection& c) { build_postings_indexes(c); });
  } catch (...) {
    sqlite3_exec(c.db, kUsualTemporary, nullptr, nullptr, nullptr);
    throw;
  }
  c.exec(kUsualTemporary);
  indexes_deferred_.store(false);
  postings_written_ = 0;
  release_scan_lock();
}

void Writer::release_scan_lock() noexcept {
  const int fd = scan_lock_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace store_detail

// --- Store::WriteBatch ------------------------------------------------------------

Store::WriteBatch::WriteBatch(Store& store, std::chrono::milliseconds budget) : store_(store) {
  store_.writer_->begin_batch(store_.connection(), budget);
}

Store::WriteBatch::~WriteBatch() {
  Connection* c = nullptr;
  try {
    c = &store_.connection();
  } catch (...) {
    store_.writer_->keep_failure(std::current_exception());
  }
  store_.writer_->end_batch(c);
}

void Store::WriteBatch::commit() { store_.writer_->commit(store_.connection()); }

void Store::WriteBatch::yield_to_writers() {
  store_.writer_->yield_to_writers(store_.connection());
}

bool Store::WriteBatch::defer_indexes() {
  return store_.writer_->defer_indexes(store_.connection());
}

std::int64_t Store::WriteBatch::deferred_postings() const {
  return store_.writer_->deferred_postings();
}

void Store::WriteBatch::finish() {
  Connection& c = store_.connection();
  store_.writer_->commit(c);
  store_.writer_->restore_indexes(c);
}

std::optional<Error> Store::last_batch_failure() const { return writer_->failure(); }

}  // namespace tarnwick::core
