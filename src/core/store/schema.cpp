// Opening the library: the schema scripts, the Store's constructor, bringing
// a library of an earlier version up to date, and the lock a first scan holds
// while it leaves the term index out.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/private_files.h"
#include "core/store/store.h"
#include "core/store/store_internal.h"
#include "core/store/store_sqlite.h"
#include "core/store/store_upgrade.h"
#include "core/store/length_blocks.h"
#include "core/store/write_batch.h"

namespace tarnwick::core {

using store_detail::Connection;
using store_detail::Registry;
using store_detail::Stmt;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  folder TEXT NOT NULL,
  title TEXT NOT NULL,
  ext TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  mtime REAL NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  added_at REAL NOT NULL DEFAULT 0,
  indexed_at REAL NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'indexed',
  error TEXT
);
CREATE INDEX IF NOT EXISTS documents_folder ON documents(folder);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  doc_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  heading TEXT,
  page INTEGER,
  length INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_doc ON chunks(doc_id);
-- Postings are kept in passage order, the table being its own index by
-- passage (what a deletion reads), and one index by term serves every lookup
-- by term and holds all that the ranking reads of a posting.
CREATE TABLE IF NOT EXISTS postings (
  term TEXT NOT NULL,
  chunk_id INTEGER NOT NULL,
  tf INTEGER NOT NULL,
  PRIMARY KEY (chunk_id, term)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS postings_term ON postings(term, chunk_id, tf);
CREATE TABLE IF NOT EXISTS vocab (
  term TEXT PRIMARY KEY,
  df INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS embeddings (
  chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vec BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS folders (
  path TEXT PRIMARY KEY,
  added_at REAL NOT NULL DEFAULT 0,
  recursive INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
)sql";

namespace {

// Indexes beyond the schema that serve the ranking path: with them a query
// reads the passage count, average length, postings and passage lengths from
// small covering indexes instead of from table pages full of passage text
// (hundreds of milliseconds per query on a library of 100,000 passages).
// Additive only, so a database written without them works and gains them when
// it is next opened.
//
// vocab_spent serves the write path: every document deletion runs "DELETE FROM
// vocab WHERE df <= 0", which otherwise scans the whole vocabulary (16-28 ms
// per deletion at 330,000 terms). The partial index holds only the rows at 0
// or below, which is nearly always none, so the statement keeps its meaning
// (any such row is removed, not only the terms just lowered) at no cost.
const char* const kReadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS chunks_id_length ON chunks(id, length);
CREATE INDEX IF NOT EXISTS vocab_spent ON vocab(df) WHERE df <= 0;
)sql";

// The number of passages and the sum of their lengths, kept by triggers so that
// a query need not read the whole passage-length index to learn them (17-21 ms
// at 100,000 passages, which a one-shot command pays on every query). Kept in
// the file, the triggers serve every writer; a library without the table gains
// it, filled from the passages, when it is next opened.
const char* const kPassageTotals = R"sql(
CREATE TABLE IF NOT EXISTS chunk_totals (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  passages INTEGER NOT NULL,
  length INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS chunk_totals_insert AFTER INSERT ON chunks BEGIN
  UPDATE chunk_totals SET passages = passages + 1, length = length + NEW.length WHERE id = 0;
END;
CREATE TRIGGER IF NOT EXISTS chunk_totals_delete AFTER DELETE ON chunks BEGIN
  UPDATE chunk_totals SET passages = passages - 1, length = length - OLD.length WHERE id = 0;
END;
CREATE TRIGGER IF NOT EXISTS chunk_totals_update AFTER UPDATE OF length ON chunks BEGIN
  UPDATE chunk_totals SET length = length - OLD.length + NEW.length WHERE id = 0;
END;
)sql";

// The cache of an upgrade: the small one of a first scan's index build, which
// keeps the sorts' runs small too.
constexpr const char* kUpgradeCache = "PRAGMA cache_size=-8192;";

std::atomic<std::uint64_t> g_next_store_id{1};

// A first scan that leaves the postings indexes out holds a lock on a file
// beside the database meanwhile, so that opening the library tells a live
// scan, whose runs serve searches until it builds the indexes itself, from one
// that died and left them to be built. Not the database file itself: closing
// any other descriptor of that file would drop the locks SQLite holds on it in
// this process.
std::string scan_lock_path(const std::filesystem::path& db) {
  return std::filesystem::absolute(db).string() + "-scan";
}

// The names of the tables, indexes and triggers that the scripts above create.
const std::vector<std::string>& schema_objects() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const std::string_view script :
         {kSchema, kReadIndexes, kPassageTotals, store_detail::kLengthBlocks}) {
      constexpr std::string_view kMark = "IF NOT EXISTS ";
      for (auto at = script.find(kMark); at != std::string_view::npos;
           at = script.find(kMark, at)) {
        at += kMark.size();
        const auto end = script.find_first_of(" (", at);
        out.emplace_back(script.substr(at, end - at));
      }
    }
    return out;
  }();
  return names;
}

// Whether the file holds every object of the schema: then opening it need not
// run the scripts, which a one-shot command otherwise spends parsing.
bool schema_present(Connection& c) {
  const auto& names = schema_objects();
  static const std::string sql = "SELECT count(*) FROM sqlite_schema WHERE name IN (" +
                                 store_detail::placeholders(names.size()) + ")";
  Stmt s(c, sql);
  for (std::size_t i = 0; i < names.size(); ++i) s.bind(static_cast<int>(i) + 1, names[i]);
  return s.step() && s.i64(0) == static_cast<std::int64_t>(names.size());
}

// Whether the meta row and the passage totals' row are there.
bool rows_present(Connection& c) {
  return Stmt(c, "SELECT 1 FROM meta WHERE k = 'schema_version'").step() &&
         Stmt(c, "SELECT 1 FROM chunk_totals WHERE id = 0").step();
}

// Whether the passage totals' table, triggers and row and the meta row are there.
bool totals_complete(Connection& c) {
  Stmt objects(c,
               "SELECT count(*) FROM sqlite_schema WHERE name IN ('chunk_totals', "
               "'chunk_totals_insert', 'chunk_totals_delete', 'chunk_totals_update')");
  return objects.step() && objects.i64(0) == 4 && rows_present(c);
}

// Brings postings in the earlier layout to the current one, sorted in files
// with the small cache of a first scan's index build.
void upgrade_earlier_layout(Connection& c) {
  c.exec(store_detail::kIndexBuilding);
  c.exec(kUpgradeCache);
  try {
    store_detail::upgrade_postings(c);
  } catch (...) {
    // Back to the usual settings before the failure goes on; a failure here
    // would hide the upgrade's own.
    sqlite3_exec(c.db, store_detail::kUsualTemporary, nullptr, nullptr, nullptr);
    sqlite3_exec(c.db, store_detail::kUsualCache, nullptr, nullptr, nullptr);
    throw;
  }
  c.exec(store_detail::kUsualTemporary);
  c.exec(store_detail::kUsualCache);
}

// Adds the meta row and the passage totals, in one write transaction.
void add_meta_and_totals(Connection& c) {
  store_detail::in_transaction(c, [](Connection& c) {
    Stmt(c, "INSERT OR IGNORE INTO meta(k, v) VALUES ('schema_version', ?)")
        .bind(1, std::to_string(kSchemaVersion))
        .run();
    // The triggers exist before the totals are counted, in one transaction, so
    // no passage written meanwhile is missed or counted twice.
    c.exec(kPassageTotals);
    if (!Stmt(c, "SELECT 1 FROM chunk_totals WHERE id = 0").step()) {
      c.exec(
          "INSERT INTO chunk_totals(id, passages, length) "
          "SELECT 0, COUNT(*), COALESCE(SUM(length), 0) FROM chunks");
    }
  });
}

// Adds the passage-length blocks when missing and builds them again when
// another writer changed the passages without them, in one write transaction.
void bring_length_blocks_up_to_date(Connection& c) {
  store_detail::in_transaction(c, [](Connection& c) {
    c.exec(store_detail::kLengthBlocks);
    if (!store_detail::length_blocks_settled(c)) store_detail::rebuild_length_blocks(c);
  });
}

// The library holds a person's documents: its file is made owner-only before
// SQLite opens it, and SQLite gives the -wal and -shm files the same mode.
void make_library_private(const std::filesystem::path& db) {
  const std::string name = std::filesystem::absolute(db).string();
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // a failure shows when SQLite opens it
  for (const char* suffix : {"", "-wal", "-shm"}) make_private(name + suffix);
}

// Creates the parent folder of the library file, with missing ancestors.
void create_parent(const std::filesystem::path& db) {
  const auto parent = db.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec && !std::filesystem::is_directory(parent)) {
    throw Error(ErrorKind::kDatabaseError,
                "cannot create folder " + parent.string() + ": " + ec.message());
  }
}

}  // namespace

int store_detail::take_scan_lock(const std::filesystem::path& db) {
  const int fd =
      ::open(scan_lock_path(db).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  ::fchmod(fd, 0600);  // one left by an older version may be wider
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool store_detail::scan_lock_held(const std::filesystem::path& db) {
  const int fd = ::open(scan_lock_path(db).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of a lock just taken
  return held;
}

void store_detail::build_postings_indexes(Connection& c) {
  c.exec(kSchema);
  c.exec(kReadIndexes);
}

Store::Store(std::filesystem::path db_path)
    : db_path_(std::move(db_path)),
      id_(g_next_store_id.fetch_add(1)),
      registry_(std::make_shared<Registry>()),
      writer_(std::make_unique<store_detail::Writer>(db_path_)) {
  // SQLite's memory statistics take a global mutex on every allocation, which
  // costs the writer several percent; nothing here reads them. Only possible
  // before SQLite starts, so a process that opened a database earlier keeps them.
  static std::once_flag quiet_memory;
  std::call_once(quiet_memory, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  create_parent(db_path_);
  make_library_private(db_path_);
  // Two processes opening a new library at once: turning the new file to WAL
  // needs it alone, and SQLite reports the other opener's hold as "database is
  // locked" at once instead of waiting (it cannot wait while holding its own
  // read lock). Such an opening starts again, within the usual time-out.
  const auto deadline = std::chrono::steady_clock::now() + store_detail::kBusyTimeout;
  for (;;) {
    try {
      init_schema();
      return;
    } catch (const Error& e) {
      close();
      const bool locked =
          std::string_view(e.what()).find("database is locked") != std::string_view::npos;
      if (!locked || std::chrono::steady_clock::now() >= deadline) throw;
    } catch (...) {
      close();
      throw;
    }
    std::this_thread::sleep_for(store_detail::kHandOver);
  }
}

void Store::init_schema() {
  std::lock_guard<std::mutex> lock(writer_->write_lock());
  Connection& c = connection();
  // A write transaction waits for any writer of another process (a scan
  // commits every half second): only taken when something is missing. The
  // usual case is read in one transaction (the totals' objects are among the
  // schema's).
  bool upgrade = false;
  {
    const ReadTransaction read(*this);
    upgrade = store_detail::postings_need_upgrade(c);
    if (!upgrade && schema_present(c) && rows_present(c) && store_detail::length_blocks_settled(c))
      return;
  }
  // A library of an earlier version: its postings in the current layout first,
  // before the scripts below meet their earlier names.
  if (upgrade) upgrade_earlier_layout(c);
  // Also what a first scan that died left out; a live one builds them itself
  // (a file it is writing holds the rest of the schema already).
  if (!store_detail::scan_lock_held(db_path_)) store_detail::build_postings_indexes(c);
  if (!totals_complete(c)) add_meta_and_totals(c);
  bring_length_blocks_up_to_date(c);
}

}  // namespace tarnwick::core
