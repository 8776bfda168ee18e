#pragma once
// Private to the store's own .cpp files: one thread's SQLite connection with
// its statement cache, a small RAII statement wrapper, and the write-span
// helper. Nothing outside src/core/store includes this.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/store/store.h"

namespace tarnwick::core::store_detail {

// Throws Error("DatabaseError") with the connection's last message.
[[noreturn]] void raise(sqlite3* db);

// One thread's connection. Only its owning thread uses it; `close` may also be
// called by the Store's destructor, always under the Registry's mutex.
struct Connection {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;  // handed out; a nested use of the same text gets its own
  };

  sqlite3* db = nullptr;
  std::unordered_map<std::string, Cached> cache;
  // When the current wait for another connection's lock began.
  std::chrono::steady_clock::time_point waiting_since;
  // Store::passage_lengths, with the state of the file it was read in: the
  // data version (moves when another connection commits) and this
  // connection's own change count.
  struct Lengths {
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    std::vector<std::int32_t> by_id;
  };
  std::optional<Lengths> lengths;
  // Lookups of passage lengths made while no current table was kept.
  std::int64_t length_lookups = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Runs SQL text (possibly several statements) that returns nothing we read.
  void exec(const char* sql);
  // Ends an open transaction without committing; never throws.
  void rollback() noexcept;
  // Finalizes every cached statement and closes the handle; idempotent.
  void close() noexcept;
};

// The connections a Store has open, on whatever threads. The per-thread slots
// and the Store's destructor both close connections under `mutex`, so a Store
// destroyed while other threads still hold connections of it closes them, and
// a thread that ends after its Store is gone finds them already closed.
struct Registry {
  std::mutex mutex;
  std::unordered_set<Connection*> open;
};

// A prepared statement borrowed from the connection's cache (or prepared for
// one use when the cache is full or the cached one is in use). Reset and
// unbound when it goes out of scope. Every value is bound as a parameter.
class Stmt {
 public:
  Stmt(Connection& c, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  // Text SQLite reads where it is instead of copying it first: it must stay
  // unchanged until the parameter is bound again or this Stmt is gone.
  Stmt& bind_kept(int i, std::string_view v);
  Stmt& bind_blob(int i, std::string_view v);
  Stmt& bind_null(int i);
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind_null(i);
  }

  // Advances to the next row; false when done. Throws on failure.
  bool step();
  // Steps to the end and resets, ready to be bound and run again.
  void run();
  void reset();

  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  double f64(int col) const;
  std::string text(int col) const;
  std::string_view blob(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Connection& c_;
  sqlite3_stmt* stmt_ = nullptr;
  Connection::Cached* cached_ = nullptr;
};

// "?,?,...,?" with n placeholders.
std::string placeholders(std::size_t n);

// Whether the schema holds an object of this type ("index", "table") and name.
bool schema_has(Connection& c, std::string_view type, std::string_view name);

// The index searches read a term's postings from, which a first scan leaves
// out until its end (see Store::defer_indexes).
inline constexpr std::string_view kTermIndex = "postings_term";

// Builds records from a result row whose columns are the fields listed in
// kDocumentFields (kChunkFields), in that order: read by position, so that a
// row costs no lookup of column names (a twentieth of a phrase query's time when
// its ten hits' documents were read by name).
inline constexpr std::string_view kDocumentFields =
    "id, path, folder, title, ext, bytes, mtime, sha256, chunk_count, status, error";
DocumentRow read_document(const Stmt& s);
inline constexpr std::string_view kChunkFields = "id, doc_id, ordinal, heading, page, length, text";
ChunkRow read_chunk(const Stmt& s);

// Runs `body(c)` inside BEGIN IMMEDIATE ... COMMIT on `c`. Taking the write
// lock of the database at the start (rather than at the first write) means a
// transaction that reads before it writes never meets a snapshot another
// process has moved on from, so it waits under the busy time-out instead of
// failing. On any exception the transaction is rolled back, then rethrown.
template <typename Fn>
auto in_transaction(Connection& c, Fn&& body) {
  c.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Connection&>>) {
      body(c);
      c.exec("COMMIT");
    } else {
      auto result = body(c);
      c.exec("COMMIT");
      return result;
    }
  } catch (...) {
    c.rollback();
    throw;
  }
}

}  // namespace tarnwick::core::store_detail
