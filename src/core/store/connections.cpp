// The store's connections: one per thread and Store, opened on first use with
// the store's settings, and closed by their thread, when it ends, or by the
// Store's destructor.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/store/store.h"
#include "core/store/store_internal.h"
#include "core/store/store_sqlite.h"
#include "core/store/store_test_access.h"
#include "core/store/write_batch.h"

namespace tarnwick::core {

using store_detail::Connection;
using store_detail::Registry;
using store_detail::Stmt;

namespace {

// How often a connection waiting for another's lock tries again.
constexpr auto kLockPoll = std::chrono::milliseconds(1);

// SQLite's own busy time-out backs off to 100 ms between tries, so a writer of
// another process that commits every half second and starts again at once can
// keep a waiting writer out until it gives up. Trying every millisecond lets
// the waiter in during the pause that writer leaves between transactions.
int wait_for_lock(void* arg, int attempts) {
  auto& c = *static_cast<Connection*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) c.waiting_since = now;
  if (now - c.waiting_since >= store_detail::kBusyTimeout) return 0;
  std::this_thread::sleep_for(kLockPoll);
  return 1;
}

// A new library gets pages of 16 KiB: a write or read of the file is one
// system call per page, and a first scan writes each page three times (to the
// log, and from the log to the file); with 4 KiB pages those calls took a
// quarter of the storing thread's time on a virtual machine. Existing files
// keep their page size.
constexpr const char* kNewPageSize = "PRAGMA page_size=16384;";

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

// Opens a connection to the library at `name` (an absolute path) with the
// store's settings. Throws Error("DatabaseError").
std::shared_ptr<Connection> open_connection(const std::string& name) {
  auto c = std::make_shared<Connection>();
  const int rc =
      sqlite3_open_v2(name.c_str(), &c->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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
  c->exec(store_detail::kUsualTemporary);
  c->exec(store_detail::kUsualCache);
  c->exec(store_detail::kTuning);
  store_detail::checkpoint_every(*c, store_detail::kUsualCheckpointBytes);
  return c;
}

}  // namespace

// SQLite counts the checkpoint threshold in pages, whose size depends on the
// version of the program that created the file.
void store_detail::checkpoint_every(Connection& c, std::int64_t bytes) {
  std::int64_t page = 4096;
  {
    Stmt s(c, "PRAGMA page_size");
    if (s.step() && s.i64(0) > 0) page = s.i64(0);
  }
  const std::string sql =
      "PRAGMA wal_autocheckpoint=" + std::to_string(std::max<std::int64_t>(1, bytes / page)) + ";";
  c.exec(sql.c_str());
}

Store::~Store() {
  writer_->release_scan_lock();
  // This thread's slot goes at once; other threads find their slot closed and
  // drop it the next time they open a connection.
  close();
  std::lock_guard<std::mutex> lock(registry_->mutex);
  for (Connection* c : registry_->open) c->close();
  registry_->open.clear();
}

Store::Connection& Store::connection() {
  if (t_connections_gone) {
    throw Error(ErrorKind::kDatabaseError,
                "no database connection can be opened on a thread that is ending");
  }
  auto& slots = thread_connections().slots;
  if (auto it = slots.find(id_); it != slots.end()) return *it->second.connection;

  // Drop slots whose Store has been destroyed meanwhile.
  std::erase_if(slots, [](auto& entry) {
    std::lock_guard<std::mutex> lock(entry.second.registry->mutex);
    return entry.second.connection->db == nullptr;
  });

  // An absolute name is never taken for a URI, whatever SQLite's build options.
  auto c = open_connection(std::filesystem::absolute(db_path_).string());
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->open.insert(c.get());
  }
  Connection& out = *c;
  slots.emplace(id_, Slot{registry_, std::move(c)});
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

sqlite3* StoreTestAccess::connection(Store& store) { return store.connection().db; }

}  // namespace tarnwick::core
