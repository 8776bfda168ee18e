// The library database: connections, schema, folders and documents. The reads
// of the ranking path, embeddings and counts are in store_reads.cpp.

#include "core/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "core/base/hash_slots.h"
#include "core/base/private_files.h"
#include "core/base/process_memory.h"
#include "core/store/store_sqlite.h"
#include "core/store/store_upgrade.h"
#include "core/base/utf8.h"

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

namespace {

constexpr auto kBusyTimeout = std::chrono::seconds(30);
// How often a connection waiting for another's lock tries again, and how long a
// long write batch pauses between its transactions.
constexpr auto kLockPoll = std::chrono::milliseconds(1);
constexpr auto kHandOver = std::chrono::milliseconds(3);

// SQLite's own busy time-out backs off to 100 ms between tries, so a writer of
// another process that commits every half second and starts again at once can
// keep a waiting writer out until it gives up. Trying every millisecond lets
// the waiter in during the pause that writer leaves between transactions.
int wait_for_lock(void* arg, int attempts) {
  auto& c = *static_cast<Connection*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) c.waiting_since = now;
  if (now - c.waiting_since >= kBusyTimeout) return 0;
  std::this_thread::sleep_for(kLockPoll);
  return 1;
}
// Postings a write batch holds back before writing them (16 bytes each, plus
// the text of each distinct term once).
constexpr std::size_t kMaxPendingPostings = 1'048'576;
constexpr std::size_t kMaxPendingTermBytes = 64 * 1'048'576;
// A batch of this many postings or more gives its freed memory back once written.
constexpr std::size_t kLargeBatchPostings = 262'144;

// Tuning that changes no result, only speed (measured in bench/store_bench):
// a document touches about one index page per distinct term, so the default
// 2 MiB page cache re-reads most of them for every document, and the default
// checkpoint threshold (1,000 pages) made every document's commit run a
// checkpoint with its two syncs. The cache is allocated as it fills.
constexpr const char* kUsualCache = "PRAGMA cache_size=-32768;";
// The write-ahead log is cut back to 64 MiB once checkpointed, so that the
// larger log of a write batch (below) does not keep its disk space.
constexpr const char* kTuning = "PRAGMA journal_size_limit=67108864;";
constexpr std::int64_t kUsualCheckpointBytes = 32 * 1'048'576;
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

// SQLite counts the checkpoint threshold in pages, whose size depends on the
// version of the program that created the file.
void checkpoint_every(Connection& c, std::int64_t bytes) {
  std::int64_t page = 4096;
  {
    Stmt s(c, "PRAGMA page_size");
    if (s.step() && s.i64(0) > 0) page = s.i64(0);
  }
  const std::string sql =
      "PRAGMA wal_autocheckpoint=" + std::to_string(std::max<std::int64_t>(1, bytes / page)) + ";";
  c.exec(sql.c_str());
}

// A new library gets pages of 16 KiB: a write or read of the file is one
// system call per page, and a first scan writes each page three times (to the
// log, and from the log to the file); with 4 KiB pages those calls took a
// quarter of the storing thread's time on a virtual machine. Existing files
// keep their page size.
constexpr const char* kNewPageSize = "PRAGMA page_size=16384;";

// Building an index sorts every posting: in files rather than in memory, where
// the connection otherwise keeps its temporary data. Helper threads sort runs
// beside the connection's own thread (8.8 s -> 6.5 s for two postings indexes
// of the benchmark corpus with one helper, for 8 MiB more); the build ends a
// scan, when the threads that read files are idle. With one helper the
// connection's thread still sorted every run that came while the helper was
// busy; four keep it to reading rows and merging (the three postings indexes
// of the corpus 11.4-15.1 s -> 10.2-10.7 s in four alternating runs; eight
// measured the same as four). A larger cache, which also sizes the sort's
// runs, made the build slower.
constexpr const char* kIndexBuilding = "PRAGMA temp_store=FILE; PRAGMA threads=4;";
constexpr const char* kUsualTemporary = "PRAGMA temp_store=MEMORY; PRAGMA threads=0;";
constexpr const char* kUpgradeCache = "PRAGMA cache_size=-8192;";

std::atomic<std::uint64_t> g_next_store_id{1};

// A first scan that leaves the postings indexes out holds a lock on a file
// beside the database meanwhile, so that opening the library tells a live
// scan, whose runs serve searches until it builds the indexes itself, from one
// that died and left them to be built. The lock goes with its holder's process.
// Not the database file itself: closing any other descriptor of that file
// would drop the locks SQLite holds on it in this process.
std::string scan_lock_path(const std::filesystem::path& db) {
  return std::filesystem::absolute(db).string() + "-scan";
}

int take_scan_lock(const std::filesystem::path& db) {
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

bool scan_lock_held(const std::filesystem::path& db) {
  const int fd = ::open(scan_lock_path(db).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of a lock just taken
  return held;
}

// The names of the tables, indexes and triggers that the scripts above create.
const std::vector<std::string>& schema_objects() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const std::string_view script : {kSchema, kReadIndexes, kPassageTotals}) {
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

// Builds the postings' term index when it is missing (one sorted pass), with
// any other object of the schema that is.
void build_postings_indexes(Connection& c) {
  c.exec(kSchema);
  c.exec(kReadIndexes);
}

// The library holds a person's documents: its file is made owner-only before
// SQLite opens it, and SQLite gives the -wal and -shm files the same mode.
void make_library_private(const std::filesystem::path& db) {
  const std::string name = std::filesystem::absolute(db).string();
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // a failure shows when SQLite opens it
  for (const char* suffix : {"", "-wal", "-shm"}) make_private(name + suffix);
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// This thread's connections, one per Store it has used, keyed by the Store's
// unique id. Ending the thread closes them.
struct Slot {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Connection> connection;
};

void close_slot(Slot& s) noexcept {
  std::lock_guard<std::mutex> lock(s.registry->mutex);
  s.registry->open.erase(s.connection.get());
  s.connection->close();
}

// A Store may outlive a thread's map of slots: a static Store is destroyed
// after the main thread's thread-locals at exit. These two flags are trivially
// destructible and stay readable then, so nobody touches a destroyed map.
struct ThreadConnections;
thread_local ThreadConnections* t_live = nullptr;  // this thread's map, while it exists
thread_local bool t_connections_gone = false;

struct ThreadConnections {
  std::unordered_map<std::uint64_t, Slot> slots;
  ThreadConnections() { t_live = this; }
  ~ThreadConnections() {
    for (auto& [id, s] : slots) close_slot(s);
    slots.clear();
    t_live = nullptr;
    t_connections_gone = true;
  }
};

ThreadConnections& thread_connections() {
  thread_local ThreadConnections connections;
  return connections;
}

}  // namespace

std::string DocumentRow::name() const {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Store::Store(std::filesystem::path db_path)
    : db_path_(std::move(db_path)),
      id_(g_next_store_id.fetch_add(1)),
      _local(std::make_shared<Registry>()) {
  // SQLite's memory statistics take a global mutex on every allocation, which
  // costs the writer several percent; nothing here reads them. Only possible
  // before SQLite starts, so a process that opened a database earlier keeps them.
  static std::once_flag quiet_memory;
  std::call_once(quiet_memory, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  const auto parent = db_path_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec && !std::filesystem::is_directory(parent)) {
      throw Error(ErrorKind::kDatabaseError,
                  "cannot create folder " + parent.string() + ": " + ec.message());
    }
  }
  make_library_private(db_path_);
  // Two processes opening a new library at once: turning the new file to WAL
  // needs it alone, and SQLite reports the other opener's hold as "database is
  // locked" at once instead of waiting (it cannot wait while holding its own
  // read lock). Such an opening starts again, within the usual time-out.
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    try {
      _init_schema();
      return;
    } catch (const Error& e) {
      close();
      const bool locked = std::string_view(e.what()).find("database is locked") !=
                          std::string_view::npos;
      if (!locked || std::chrono::steady_clock::now() >= deadline) throw;
    } catch (...) {
      close();
      throw;
    }
    std::this_thread::sleep_for(kHandOver);
  }
}

Store::~Store() {
  _release_scan_lock();
  // This thread's slot goes at once; other threads find their slot closed and
  // drop it the next time they open a connection.
  close();
  std::lock_guard<std::mutex> lock(_local->mutex);
  for (Connection* c : _local->open) c->close();
  _local->open.clear();
}

sqlite3* Store::conn() { return _conn().db; }

Store::Connection& Store::_conn() {
  if (t_connections_gone) {
    throw Error(ErrorKind::kDatabaseError, "no database connection can be opened on a thread that is ending");
  }
  auto& slots = thread_connections().slots;
  if (auto it = slots.find(id_); it != slots.end()) return *it->second.connection;

  // Drop slots whose Store has been destroyed meanwhile.
  std::erase_if(slots, [](auto& entry) {
    std::lock_guard<std::mutex> lock(entry.second.registry->mutex);
    return entry.second.connection->db == nullptr;
  });

  auto c = std::make_shared<Connection>();
  // An absolute name is never taken for a URI, whatever SQLite's build options.
  const std::string name = std::filesystem::absolute(db_path_).string();
  const int rc = sqlite3_open_v2(name.c_str(), &c->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc);
    c->close();
    throw Error(ErrorKind::kDatabaseError, message + ": " + name);
  }
  // A library file may come from elsewhere (--library): its schema must not be
  // able to corrupt the file through SQL or call functions with side effects
  // from its triggers and views.
  if (sqlite3_db_config(c->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(c->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK) {
    c->close();
    throw Error(ErrorKind::kDatabaseError, "cannot protect the database connection: " + name);
  }
  sqlite3_busy_handler(c->db, wait_for_lock, c.get());
  c->exec(kNewPageSize);
  c->exec(
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "PRAGMA foreign_keys=ON;");
  c->exec(kUsualTemporary);
  c->exec(kUsualCache);
  c->exec(kTuning);
  checkpoint_every(*c, kUsualCheckpointBytes);
  {
    std::lock_guard<std::mutex> lock(_local->mutex);
    _local->open.insert(c.get());
  }
  Connection& out = *c;
  slots.emplace(id_, Slot{_local, std::move(c)});
  return out;
}

void Store::close() {
  if (!t_live) return;  // no connection was opened here, or they are closed already
  auto& slots = t_live->slots;
  auto it = slots.find(id_);
  if (it == slots.end()) return;
  close_slot(it->second);
  slots.erase(it);
}

void Store::_init_schema() {
  std::lock_guard<std::mutex> lock(_write_lock);
  Connection& c = _conn();
  // A write transaction waits for any writer of another process (a scan
  // commits every half second): only taken when something is missing.
  const auto rows_present = [&c] {
    return Stmt(c, "SELECT 1 FROM meta WHERE k = 'schema_version'").step() &&
           Stmt(c, "SELECT 1 FROM chunk_totals WHERE id = 0").step();
  };
  const auto complete = [&c, &rows_present] {
    Stmt objects(c,
                 "SELECT count(*) FROM sqlite_schema WHERE name IN ('chunk_totals', "
                 "'chunk_totals_insert', 'chunk_totals_delete', 'chunk_totals_update')");
    return objects.step() && objects.i64(0) == 4 && rows_present();
  };
  // The usual case, read in one transaction (the totals' objects are among the
  // schema's).
  bool upgrade = false;
  {
    const ReadTransaction read(*this);
    upgrade = store_detail::postings_need_upgrade(c);
    if (!upgrade && schema_present(c) && rows_present()) return;
  }
  // A library of an earlier version: its postings in the current layout first,
  // before the scripts below meet their earlier names.
  if (upgrade) {
    // Sorted in files, with the small cache of a first scan's index build,
    // which keeps the sorts' runs small too.
    c.exec(kIndexBuilding);
    c.exec(kUpgradeCache);
    try {
      store_detail::upgrade_postings(c);
    } catch (...) {
      sqlite3_exec(c.db, kUsualTemporary, nullptr, nullptr, nullptr);
      sqlite3_exec(c.db, kUsualCache, nullptr, nullptr, nullptr);
      throw;
    }
    c.exec(kUsualTemporary);
    c.exec(kUsualCache);
  }
  // Also what a first scan that died left out; a live one builds them itself
  // (a file it is writing holds the rest of the schema already).
  if (!scan_lock_held(db_path_)) build_postings_indexes(c);
  if (complete()) return;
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

// --- Folders ----------------------------------------------------------------

void Store::add_folder(const std::string& path, bool recursive) {
  _write([&](Connection& c) {
    Stmt(c, "INSERT OR REPLACE INTO folders(path, added_at, recursive) VALUES (?, ?, ?)")
        .bind(1, path)
        .bind(2, now_seconds())
        .bind(3, recursive ? 1 : 0)
        .run();
  });
}

std::int64_t Store::remove_folder(const std::string& path) {
  // The registration goes first: a scan stores a document only while its
  // folder is registered, checked in the same transaction, so no scan of this
  // or another process can bring the folder's documents back afterwards.
  const std::int64_t count = _write([&](Connection& c) {
    Stmt n(c, "SELECT count(*) FROM documents WHERE folder = ?");
    n.bind(1, path);
    const std::int64_t documents = n.step() ? n.i64(0) : 0;
    Stmt(c, "DELETE FROM folders WHERE path = ?").bind(1, path).run();
    return documents;
  });
  // While a first scan of this process leaves the postings indexes out, a
  // deletion would build them first, on the caller's thread (the interface
  // thread, for the window): that scan deletes the documents when it ends.
  if (!_indexes_deferred.load()) _delete_documents_where("folder = ?", path);
  return count;
}

std::int64_t Store::delete_unregistered_documents() {
  return _delete_documents_where("folder NOT IN (SELECT path FROM folders)", std::nullopt);
}

std::int64_t Store::_delete_documents_where(const char* condition,
                                            const std::optional<std::string>& value) {
  std::vector<std::int64_t> ids;
  {
    Stmt s(_conn(), std::string("SELECT id FROM documents WHERE ") + condition);
    if (value) s.bind(1, *value);
    while (s.step()) ids.push_back(s.i64(0));
  }
  for (const std::int64_t id : ids) delete_document(id);
  return static_cast<std::int64_t>(ids.size());
}

std::vector<std::pair<std::string, bool>> Store::folders() {
  std::vector<std::pair<std::string, bool>> out;
  Stmt s(_conn(), "SELECT path, recursive FROM folders ORDER BY path");
  while (s.step()) out.emplace_back(s.text(0), s.i64(1) != 0);
  return out;
}

// --- Documents --------------------------------------------------------------

namespace {

std::string select_documents(std::string_view rest) {
  return "SELECT " + std::string(store_detail::kDocumentFields) + " FROM documents " +
         std::string(rest);
}

}  // namespace

std::optional<DocumentRow> Store::document_by_path(const std::string& path) {
  static const std::string sql = select_documents("WHERE path = ?");
  Stmt s(_conn(), sql);
  s.bind(1, path);
  if (!s.step()) return std::nullopt;
  return store_detail::read_document(s);
}

std::optional<DocumentRow> Store::document(std::int64_t doc_id) {
  static const std::string sql = select_documents("WHERE id = ?");
  Stmt s(_conn(), sql);
  s.bind(1, doc_id);
  if (!s.step()) return std::nullopt;
  return store_detail::read_document(s);
}

std::vector<DocumentRow> Store::documents(const std::optional<std::string>& folder) {
  static const std::string in_folder = select_documents("WHERE folder = ? ORDER BY title");
  static const std::string all = select_documents("ORDER BY title");
  const bool filtered = folder && !folder->empty();
  Stmt s(_conn(), filtered ? in_folder : all);
  if (filtered) s.bind(1, *folder);
  std::vector<DocumentRow> out;
  while (s.step()) out.push_back(store_detail::read_document(s));
  return out;
}

std::unordered_map<std::string, std::pair<double, std::int64_t>> Store::paths_in_folder(
    const std::string& folder) {
  std::unordered_map<std::string, std::pair<double, std::int64_t>> out;
  Stmt s(_conn(), "SELECT path, mtime, bytes FROM documents WHERE folder = ?");
  s.bind(1, folder);
  while (s.step()) out.emplace(s.text(0), std::make_pair(s.f64(1), s.i64(2)));
  return out;
}

void Store::_decrement_df(Connection& c, const std::vector<std::int64_t>& chunk_ids) {
  // How many of the document's passages hold each term.
  std::unordered_map<std::string, std::int64_t> counts;
  {
    Stmt s(c, "SELECT term FROM postings WHERE chunk_id = ?");
    for (const std::int64_t id : chunk_ids) {
      s.bind(1, id);
      while (s.step()) ++counts[s.text(0)];
      s.reset();
    }
  }
  if (counts.empty()) return;
  {
    Stmt s(c, "UPDATE vocab SET df = MAX(df - ?, 0) WHERE term = ?");
    for (const auto& [term, n] : counts) s.bind(1, n).bind(2, term).run();
  }
  Stmt(c, "DELETE FROM vocab WHERE df <= 0").run();
}

void Store::delete_document(std::int64_t doc_id) {
  // A passage's postings are found by the table's own key, so a first scan
  // that defers the term index keeps deferring it.
  _write([&](Connection& c) {
    std::vector<std::int64_t> ids;
    {
      Stmt s(c, "SELECT id FROM chunks WHERE doc_id = ?");
      s.bind(1, doc_id);
      while (s.step()) ids.push_back(s.i64(0));
    }
    if (!ids.empty()) {
      // Postings held back by a batch for these passages must be in the table
      // before they are counted and deleted.
      if ((!_batch_postings.empty() || !_batch_vocab.empty()) &&
          *std::max_element(ids.begin(), ids.end()) >= _batch_lowest_chunk) {
        _batch_flush(c);
      }
      _decrement_df(c, ids);
      // Postings carry no foreign key, and embeddings go explicitly too, so
      // nothing depends on the cascades.
      Stmt postings(c, "DELETE FROM postings WHERE chunk_id = ?");
      for (const std::int64_t id : ids) postings.bind(1, id).run();
      Stmt embeddings(c, "DELETE FROM embeddings WHERE chunk_id = ?");
      for (const std::int64_t id : ids) embeddings.bind(1, id).run();
    }
    Stmt(c, "DELETE FROM chunks WHERE doc_id = ?").bind(1, doc_id).run();
    Stmt(c, "DELETE FROM documents WHERE id = ?").bind(1, doc_id).run();
  });
}

namespace {

// Whether the pairs name passages in order, each at most once, all of them
// among `chunks`; then the number of counts they hold.
std::optional<std::size_t> rows_in_passage_order(
    const std::vector<std::pair<std::size_t, TermCounts>>& postings, std::size_t chunks) {
  std::size_t rows = 0;
  for (std::size_t p = 0; p < postings.size(); ++p) {
    if (postings[p].first >= chunks || (p > 0 && postings[p].first <= postings[p - 1].first)) {
      return std::nullopt;
    }
    rows += postings[p].second.size();
  }
  return rows;
}

}  // namespace

DocumentTerms DocumentTerms::of(const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                                std::size_t chunks) {
  const auto rows = rows_in_passage_order(postings, chunks);
  if (!rows || *rows > UINT32_MAX || postings.size() > UINT32_MAX) return {};
  DocumentTerms out;
  out.of_row.reserve(*rows);
  // Each term of every passage is looked up once.
  HashSlots slots(64);
  std::vector<std::string_view> texts;  // of out.terms
  for (std::size_t p = 0; p < postings.size(); ++p) {
    std::uint32_t row = 0;
    for (const auto& counted : postings[p].second) {
      const std::string_view term = counted.first;  // a name the lambdas below may capture
      const std::uint64_t hash = term_hash(term);
      const auto found = slots.find(
          hash, [&](std::uint32_t n) { return out.terms[n].hash == hash && texts[n] == term; },
          [&](std::uint32_t n) { return out.terms[n].hash; });
      if (found.fresh) {
        out.terms.push_back({hash, static_cast<std::uint32_t>(p), row, 0});
        texts.push_back(term);
        slots.take(found.slot);
      }
      ++out.terms[found.entry].passages;  // a passage holds a term once
      out.of_row.push_back(found.entry);
      ++row;
    }
  }
  return out;
}

bool DocumentTerms::describes(const std::vector<std::pair<std::size_t, TermCounts>>& postings,
                              std::size_t chunks) const {
  const auto rows = rows_in_passage_order(postings, chunks);
  if (!rows || *rows != of_row.size() || terms.empty()) return false;
  for (const Term& t : terms) {
    if (t.pair >= postings.size() || t.row >= postings[t.pair].second.size()) return false;
  }
  for (const std::uint32_t k : of_row) {
    if (k >= terms.size()) return false;
  }
  return true;
}

std::int64_t Store::upsert_document(const DocumentInput& args) {
  // Postings written one by one outside the batch that defers the indexes
  // would be in no run, so they wait for the indexes.
  if (!_in_batch()) _restore_indexes();
  std::optional<std::pair<std::int64_t, double>> old;  // (id, added_at)
  {
    Stmt s(_conn(), "SELECT id, added_at FROM documents WHERE path = ?");
    s.bind(1, args.path);
    if (s.step()) old.emplace(s.i64(0), s.f64(1));
  }
  // The old version goes in its own transaction, before anything new is
  // written; a failing insertion then leaves the document absent, and the next
  // scan indexes the file again.
  if (old) delete_document(old->first);

  // Held back with the terms worked out beforehand: each distinct term is
  // looked up in the batch once, and no table of the document's own is built.
  const bool known_terms = _in_batch() && args.terms.describes(args.postings, args.chunks.size());
  std::unordered_map<std::size_t, const TermCounts*> by_index;
  if (!known_terms) {
    for (const auto& [index, counts] : args.postings) by_index[index] = &counts;
  }
  const double now = now_seconds();

  return _write([&](Connection& c) {
    if (args.only_in_registered_folder &&
        !Stmt(c, "SELECT 1 FROM folders WHERE path = ?").bind(1, args.folder).step()) {
      return std::int64_t{0};
    }
    Stmt(c,
         "INSERT INTO documents(path, folder, title, ext, bytes, mtime, sha256, added_at, "
         "indexed_at, chunk_count, status, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)")
        .bind(1, args.path)
        .bind(2, args.folder)
        .bind(3, args.title)
        .bind(4, args.ext)
        .bind(5, args.size)
        .bind(6, args.mtime)
        .bind(7, args.sha256)
        .bind(8, old ? old->second : now)
        .bind(9, now)
        .bind(10, args.status)
        .bind(11, args.error)
        .run();
    const std::int64_t doc_id = sqlite3_last_insert_rowid(c.db);

    // Each term of the document: passages holding it, for the vocabulary, and
    // where a batch keeps its text. The keys point into `args`, which outlives
    // this call.
    struct TermUse {
      std::uint32_t number = 0;
      std::int64_t passages = 0;
    };
    std::unordered_map<std::string_view, TermUse> terms;
    std::int64_t count = 0;
    Stmt chunk(c,
               "INSERT OR FAIL INTO chunks(doc_id, ordinal, heading, page, length, text) "
               "VALUES (?, ?, ?, ?, ?, ?)");
    Stmt posting(c, "INSERT INTO postings(term, chunk_id, tf) VALUES (?, ?, ?)");
    const bool hold_back = _in_batch();
    // Another process's first scan may be leaving the indexes out.
    if (!hold_back && !by_index.empty() && !store_detail::schema_has(c, "index", store_detail::kTermIndex)) {
      build_postings_indexes(c);
    }
    std::vector<std::uint32_t> numbers;
    if (known_terms) {
      numbers.reserve(args.terms.terms.size());
      for (const DocumentTerms::Term& t : args.terms.terms) {
        numbers.push_back(_batch_term(args.postings[t.pair].second.at(t.row).first, t.hash));
      }
    }
    std::size_t pair = 0;  // the next pair of `args.postings`, when `known_terms`
    const std::uint32_t* of_row = args.terms.of_row.data();
    const auto hold = [&](std::int64_t chunk_id, std::uint32_t number, std::int64_t tf) {
      if (_batch_postings.empty()) _batch_lowest_chunk = chunk_id;
      _batch_lowest_chunk = std::min(_batch_lowest_chunk, chunk_id);
      // A passage is a few thousand characters, so its counts fit 32 bits.
      _batch_postings.push_back({chunk_id, number, static_cast<std::uint32_t>(tf)});
    };
    for (std::size_t i = 0; i < args.chunks.size(); ++i) {
      const Chunk& ch = args.chunks[i];
      chunk.bind(1, doc_id)
          .bind(2, ch.ordinal)
          .bind(3, ch.heading)
          .bind(4, ch.page)
          .bind(5, static_cast<std::int64_t>(utf8::length(ch.text)))
          .bind_kept(6, ch.text)
          .run();
      const std::int64_t chunk_id = sqlite3_last_insert_rowid(c.db);
      if (known_terms) {
        if (pair < args.postings.size() && args.postings[pair].first == i) {
          for (const auto& [term, tf] : args.postings[pair++].second) hold(chunk_id, numbers[*of_row++], tf);
        }
      } else if (auto it = by_index.find(i); it != by_index.end()) {
        for (const auto& [term, tf] : *it->second) {
          auto [use, fresh] = terms.try_emplace(term);
          ++use->second.passages;
          if (!hold_back) {
            posting.bind(1, term).bind(2, chunk_id).bind(3, tf).run();
            continue;
          }
          if (fresh) use->second.number = _batch_term(term, term_hash(term));
          hold(chunk_id, use->second.number, tf);
        }
      }
      ++count;
    }
    if (known_terms) {
      for (std::size_t k = 0; k < numbers.size(); ++k) {
        _batch_vocab.push_back({args.terms.terms[k].passages, numbers[k]});
      }
    } else if (hold_back) {
      // Added to the vocabulary, merged per term, when the postings are written.
      for (const auto& [term, use] : terms) {
        _batch_vocab.push_back({use.passages, use.number});
      }
    } else if (!terms.empty()) {
      Stmt vocab(c,
                 "INSERT INTO vocab(term, df) VALUES (?, ?) "
                 "ON CONFLICT(term) DO UPDATE SET df = df + excluded.df");
      for (const auto& [term, use] : terms) vocab.bind(1, term).bind(2, use.passages).run();
    }
    Stmt(c, "UPDATE documents SET chunk_count = ? WHERE id = ?").bind(1, count).bind(2, doc_id).run();
    return doc_id;
  });
}

void Store::vacuum() {
  if (_in_batch()) _batch_commit(_conn());
  std::lock_guard<std::mutex> lock(_write_lock);
  _conn().exec("VACUUM");
}

// --- Write batches ------------------------------------------------------------

bool Store::_in_batch() const {
  return _batch_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

std::unique_lock<std::mutex> Store::_lock_for_writing() {
  _write_waiters.fetch_add(1);
  std::unique_lock<std::mutex> lock(_write_lock);
  _write_waiters.fetch_sub(1);
  return lock;
}

void Store::_batch_open(Connection& c) {
  if (_batch_hold.owns_lock()) return;
  auto hold = _lock_for_writing();
  c.exec("BEGIN IMMEDIATE");
  _batch_hold = std::move(hold);
  _batch_since = std::chrono::steady_clock::now();
}

std::uint32_t Store::_batch_term(std::string_view term, std::size_t hash) {
  const auto found = _batch_term_slots.find(
      hash,
      [&](std::uint32_t n) { return _batch_terms[n].hash == hash && _batch_terms[n].text == term; },
      [&](std::uint32_t n) { return _batch_terms[n].hash; });
  if (!found.fresh) return found.entry;
  // A new term's text goes in the current block, or a new one.
  if (_batch_text_left < term.size()) {
    constexpr std::size_t kTextBlock = 256 * 1024;
    const std::size_t size = std::max(kTextBlock, term.size());
    _batch_text.push_back(std::make_unique_for_overwrite<char[]>(size));
    _batch_text_free = _batch_text.back().get();
    _batch_text_left = size;
  }
  if (!term.empty()) std::memcpy(_batch_text_free, term.data(), term.size());
  _batch_terms.push_back({std::string_view(_batch_text_free, term.size()), hash});
  _batch_term_slots.take(found.slot);
  _batch_text_free += term.size();
  _batch_text_left -= term.size();
  _batch_term_bytes += term.size();
  return found.entry;
}

void Store::_batch_clear() noexcept {
  _batch_postings.clear();
  _batch_vocab.clear();
  // Given back whole: a large batch's tables would otherwise stay allocated.
  std::vector<BatchTerm>().swap(_batch_terms);
  _batch_term_slots.clear();
  std::vector<std::unique_ptr<char[]>>().swap(_batch_text);
  _batch_text_free = nullptr;
  _batch_text_left = 0;
  _batch_term_bytes = 0;
}

void Store::_batch_abandon(Connection& c) noexcept {
  c.rollback();
  _batch_clear();
  if (_batch_hold.owns_lock()) _batch_hold.unlock();
}

namespace {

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
      for (std::size_t r = 0; r < kRowsPer; ++r) bind(many, static_cast<int>(r) * columns + 1, row + r);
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

}  // namespace

void Store::_batch_flush(Connection& c) {
  if (_batch_postings.empty() && _batch_vocab.empty()) return;
  // Terms in text order once, then the rows by number: far fewer string
  // comparisons than sorting the rows by their text.
  const std::size_t terms = _batch_terms.size();
  std::vector<std::uint32_t> order(terms);
  for (std::uint32_t i = 0; i < terms; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return _batch_terms[a].text < _batch_terms[b].text;
  });
  std::vector<std::uint32_t> rank(terms);
  for (std::uint32_t r = 0; r < terms; ++r) rank[order[r]] = r;
  // Rows come in passage order, as documents are written one after another;
  // a sort by term that keeps that order within each term is then the order
  // wanted, and takes two passes instead of comparisons.
  bool in_passage_order = true;
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  _batch_postings.for_each([&](PendingPosting& p) {
    p.term = rank[p.term];
    in_passage_order = in_passage_order && p.chunk_id >= previous;
    previous = p.chunk_id;
  });
  // A passage holds each term once, so no two rows are equal in this order.
  const auto posting_order = [](const PendingPosting& a, const PendingPosting& b) {
    return a.term != b.term ? a.term < b.term : a.chunk_id < b.chunk_id;
  };
  const auto passage_order = [](const PendingPosting& a, const PendingPosting& b) {
    return a.chunk_id != b.chunk_id ? a.chunk_id < b.chunk_id : a.term < b.term;
  };
  const auto term_of = [](const PendingPosting& p) { return p.term; };
  // While this batch defers the term index, the rows are appended in passage
  // order, the table's own, in which a passage's counts already come (sorted by
  // term). Otherwise the term index is the tree they scatter over, so they go
  // in term order.
  bool appending = false;
  try {
    appending = _indexes_deferred.load() && !_batch_postings.empty() &&
                !store_detail::schema_has(c, "index", store_detail::kTermIndex);
  } catch (...) {
    _batch_abandon(c);
    throw;
  }
  if (appending) {
    if (!in_passage_order) _batch_postings.sort_blocks(passage_order);
  } else if (in_passage_order) {
    _batch_postings.sort_blocks_by_key(term_of, terms);
  } else {
    _batch_postings.sort_blocks(posting_order);
  }
  // One vocabulary change per term, in text order.
  std::vector<std::int64_t> passages(terms, 0);
  _batch_vocab.for_each([&](const PendingVocab& v) { passages[rank[v.term]] += v.passages; });
  _batch_vocab.clear();
  for (std::uint32_t r = 0; r < terms; ++r) {
    if (passages[r] > 0) _batch_vocab.push_back({passages[r], r});
  }
  const auto term = [&](std::uint32_t ranked) { return _batch_terms[order[ranked]].text; };
  try {
    // If another process's first scan left the term index out, it is built first.
    if (!appending && !_batch_postings.empty() &&
        !store_detail::schema_has(c, "index", store_detail::kTermIndex)) {
      build_postings_indexes(c);
    }
    // Rows are bound one after another, so the merged reading serves them.
    const auto write_postings = [&](auto in_order) {
      insert_rows(c, "INSERT OR FAIL INTO postings(term, chunk_id, tf) VALUES ", "", 3,
                  _batch_postings.size(), [&](Stmt& st, int first, std::size_t) {
                    const PendingPosting& p = in_order.next();
                    st.bind_kept(first, term(p.term))
                        .bind(first + 1, p.chunk_id)
                        .bind(first + 2, static_cast<std::int64_t>(p.tf));
                  });
    };
    if (appending && in_passage_order) {
      struct AsHeld {
        const BlockList<PendingPosting>& rows;
        std::size_t at = 0;
        const PendingPosting& next() { return rows[at++]; }
      };
      write_postings(AsHeld{_batch_postings});
    } else if (appending) {
      write_postings(_batch_postings.merged(passage_order));
    } else if (in_passage_order) {
      write_postings(_batch_postings.in_key_order(term_of));
    } else {
      write_postings(_batch_postings.merged(posting_order));
    }
    insert_rows(c, "INSERT INTO vocab(term, df) VALUES ",
                " ON CONFLICT(term) DO UPDATE SET df = df + excluded.df", 2, _batch_vocab.size(),
                [&](Stmt& st, int first, std::size_t row) {
                  const PendingVocab& p = _batch_vocab[row];
                  st.bind_kept(first, term(p.term)).bind(first + 1, p.passages);
                });
  } catch (...) {
    // Some rows are in, others not: nothing of the transaction may stay.
    _batch_abandon(c);
    throw;
  }
  if (_indexes_deferred.load()) {
    _batch_postings_written += static_cast<std::int64_t>(_batch_postings.size());
  }
  const bool large = _batch_postings.size() >= kLargeBatchPostings;
  _batch_clear();
  // The term table of a large batch, freed among the blocks of the documents
  // still being read, leaves holes the heap keeps: tens of MiB on a large
  // library, which is what made the peak of a long scan.
  if (large) give_back_freed_memory();
}

void Store::_restore_indexes() {
  if (!_indexes_deferred.load()) return;
  Connection& c = _conn();
  if (_in_batch()) _batch_commit(c);
  const auto lock = _lock_for_writing();
  if (!_indexes_deferred.load()) return;  // built by another thread meanwhile
  c.exec(kIndexBuilding);
  try {
    // Creates just what is missing.
    store_detail::in_transaction(c, [](Connection& c) { build_postings_indexes(c); });
  } catch (...) {
    sqlite3_exec(c.db, kUsualTemporary, nullptr, nullptr, nullptr);
    throw;
  }
  c.exec(kUsualTemporary);
  _indexes_deferred.store(false);
  _batch_postings_written = 0;
  _release_scan_lock();
}

void Store::_release_scan_lock() noexcept {
  const int fd = _scan_lock_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Store::_batch_commit(Connection& c) {
  if (!_batch_hold.owns_lock()) return;
  _batch_flush(c);
  try {
    c.exec("COMMIT");
  } catch (...) {
    _batch_abandon(c);
    throw;
  }
  _batch_hold.unlock();
}

void Store::_batch_after_write(Connection& c) {
  if (_write_waiters.load() > 0) {
    _batch_commit(c);
  } else if (std::chrono::steady_clock::now() - _batch_since >= _batch_budget) {
    _batch_commit(c);
    // A writer of another process may be polling for the lock (wait_for_lock):
    // leave it a moment to take it before this batch's next transaction does.
    std::this_thread::sleep_for(kHandOver);
  } else if (_batch_postings.size() >= kMaxPendingPostings ||
             _batch_term_bytes >= kMaxPendingTermBytes) {
    _batch_flush(c);
  }
}

void Store::_batch_lost(Connection& c, PendingMark pending_mark) noexcept {
  if (!_batch_hold.owns_lock()) return;
  // After some failures (a full disk, an I/O error) SQLite has already rolled
  // the whole transaction back; otherwise only the failed write is undone
  // (with the postings it held back) and the writes before it stay for the
  // next commit.
  if (!sqlite3_get_autocommit(c.db) &&
      sqlite3_exec(c.db, "ROLLBACK TO write; RELEASE write", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    _batch_postings.truncate(pending_mark.postings);
    _batch_vocab.truncate(pending_mark.vocab);
    return;
  }
  _batch_abandon(c);
}

Store::WriteBatch::WriteBatch(Store& store, std::chrono::milliseconds budget) : store_(store) {
  std::thread::id none{};
  if (!store_._batch_thread.compare_exchange_strong(none, std::this_thread::get_id())) {
    throw Error(ErrorKind::kDatabaseError, "a write batch is already open on this library");
  }
  store_._batch_budget = budget;
  try {
    store_._conn().exec(kBatchSettings);
    checkpoint_every(store_._conn(), kBatchCheckpointBytes);
  } catch (...) {
    store_._batch_thread.store(std::thread::id{}, std::memory_order_release);
    throw;
  }
}

Store::WriteBatch::~WriteBatch() {
  try {
    finish();
  } catch (...) {
    // Rolled back by the failed commit; the next scan writes those documents
    // again. Indexes not built are built when the library is next opened.
  }
  store_._release_scan_lock();
  try {
    store_._conn().exec(kUsualCache);
    store_._conn().exec(kBatchEnded);
    store_._conn().exec(kTuning);
    checkpoint_every(store_._conn(), kUsualCheckpointBytes);
  } catch (...) {
    // Settings only: the connection keeps working with the batch's.
  }
  store_._batch_thread.store(std::thread::id{}, std::memory_order_release);
}

void Store::WriteBatch::commit() { store_._batch_commit(store_._conn()); }

bool Store::WriteBatch::defer_indexes() {
  Connection& c = store_._conn();
  commit();
  const auto lock = store_._lock_for_writing();
  if (store_._indexes_deferred.load()) return false;
  // Taken before the indexes go, so that no opening meanwhile builds them.
  const int scan_lock = take_scan_lock(store_.db_path_);
  if (scan_lock < 0) return false;  // another process's first scan is under way
  store_._scan_lock_fd.store(scan_lock);
  bool dropped = false;
  try {
    // Checked and dropped in one transaction, so that no other process can add
    // passages in between.
    dropped = store_detail::in_transaction(c, [](Connection& c) {
      if (Stmt(c, "SELECT 1 FROM chunks LIMIT 1").step()) return false;
      c.exec("DROP INDEX IF EXISTS postings_term;");
      return true;
    });
  } catch (...) {
    store_._release_scan_lock();
    throw;
  }
  if (dropped) {
    store_._indexes_deferred.store(true);
    store_._batch_postings_written = 0;
  } else {
    store_._release_scan_lock();
  }
  return dropped;
}

std::int64_t Store::WriteBatch::deferred_postings() const {
  return store_._indexes_deferred.load() ? store_._batch_postings_written : 0;
}

void Store::WriteBatch::finish() {
  commit();
  store_._restore_indexes();
}

void Store::WriteBatch::yield_to_writers() {
  if (!store_._batch_hold.owns_lock()) return;
  store_._batch_after_write(store_._conn());
}

}  // namespace tarnwick::core
