/*
 * Wraps one SQLite connection for the store. raise turns the connection's last error into a thrown
 * Error; Connection runs raw SQL, rolls back and closes itself. Stmt borrows a prepared statement
 * from the connection's per-text cache, or prepares one for a single use. A borrowed entry is
 * marked busy while its Stmt lives, so a nested use of the same text gets its own statement. The
 * row readers read columns by position, so a query must select kDocumentFields or kChunkFields in
 * that order.
 */
#include "core/store/store_sqlite.h"

#include <cstring>

namespace tarnwick::core::store_detail {

namespace {
// Enough for every fixed statement plus the commonest IN-list shapes; beyond
// it statements are prepared for one use, so the cache cannot grow without
// bound when callers pass lists of ever-changing lengths.
constexpr std::size_t kMaxCached = 160;
}  // namespace

void raise(sqlite3* db) {
  // A failed open can leave no handle to ask for a message, hence the fixed text.
  throw Error(ErrorKind::kDatabaseError, db ? sqlite3_errmsg(db) : "out of memory");
}

void Connection::exec(const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) raise(db);
}

void Connection::rollback() noexcept {
  // Autocommit off means a transaction is open; otherwise ROLLBACK is skipped, as it would only
  // fail.
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::close() noexcept {
  // Statements are finalized first so that sqlite3_close_v2 can release the handle at once rather
  // than defer it.
  for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
  cache.clear();
  if (db) {
    rollback();
    sqlite3_close_v2(db);
    db = nullptr;
  }
}

Stmt::Stmt(Connection& c, std::string_view sql) : c_(c) {
  std::string key(sql);
  auto it = c.cache.find(key);
  // A busy entry falls through and gets a statement of its own.
  if (it != c.cache.end() && !it->second.busy) {
    cached_ = &it->second;
    cached_->busy = true;
    stmt_ = cached_->stmt;
    return;
  }
  // Kept only when the text is not cached at all and fewer than 160 are cached; a busy text's
  // second statement leaves cached_ null and is finalized by the destructor.
  const bool keep = it == c.cache.end() && c.cache.size() < kMaxCached;
  const int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                                    keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
  // Text holding no statement yields SQLITE_OK with a null handle, which counts as failure too.
  if (rc != SQLITE_OK || !stmt_) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    raise(c.db);
  }
  if (keep) {
    // Pointers into an unordered_map's entries survive rehashing, and entries are removed only by
    // close.
    cached_ = &c.cache.emplace(std::move(key), Connection::Cached{stmt_, true}).first->second;
  }
}

Stmt::~Stmt() {
  if (!cached_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset and unbound, so the next borrower starts clean and no bind_kept text stays referenced.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cached_->busy = false;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) raise(c_.db);
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK) raise(c_.db);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    raise(c_.db);
  return *this;
}

Stmt& Stmt::bind_kept(int i, std::string_view v) {
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    raise(c_.db);
  return *this;
}

Stmt& Stmt::bind_blob(int i, std::string_view v) {
  if (sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    raise(c_.db);
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) raise(c_.db);
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise(c_.db);
}

void Stmt::run() {
  while (step()) {
  }
  // Bindings survive the reset, so a caller rebinds only what changes.
  sqlite3_reset(stmt_);
}

void Stmt::reset() { sqlite3_reset(stmt_); }

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::f64(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // A NULL column yields a null pointer, read as an empty string.
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string_view Stmt::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // The view points into SQLite's memory and lasts only until the statement steps or resets.
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

bool schema_has(Connection& c, std::string_view type, std::string_view name) {
  Stmt s(c, "SELECT 1 FROM sqlite_schema WHERE type = ? AND name = ?");
  s.bind(1, type).bind(2, name);
  return s.step();
}

std::string placeholders(std::size_t n) {
  std::string out;
  // For n = 3: "?,?,?", five characters within the six reserved; n = 0 gives "".
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

DocumentRow read_document(const Stmt& s) {
  DocumentRow r;
  r.id = s.i64(0);
  r.path = s.text(1);
  r.folder = s.text(2);
  r.title = s.text(3);
  r.ext = s.text(4);
  r.bytes = s.i64(5);
  r.mtime = s.f64(6);
  r.sha256 = s.text(7);
  r.chunk_count = s.i64(8);
  r.status = s.text(9);
  // A NULL error column leaves the field unset.
  if (!s.is_null(10)) r.error = s.text(10);
  return r;
}

ChunkRow read_chunk(const Stmt& s) {
  ChunkRow r;
  r.id = s.i64(0);
  r.doc_id = s.i64(1);
  r.ordinal = s.i64(2);
  if (!s.is_null(3)) r.heading = s.text(3);
  if (!s.is_null(4)) r.page = static_cast<int>(s.i64(4));
  r.length = s.i64(5);
  r.text = s.text(6);
  return r;
}

}  // namespace tarnwick::core::store_detail
