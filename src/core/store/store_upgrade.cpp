#include "core/store/store_upgrade.h"

#include <utility>

namespace tarnwick::core::store_detail {
namespace {

std::function<void(sqlite3*)>& fault_hook() {
  static std::function<void(sqlite3*)> hook;
  return hook;
}

}  // namespace

bool postings_need_upgrade(Connection& c) {
  // The current table is keyed by (chunk_id, term); the earlier one had no key.
  Stmt s(c, "SELECT count(*), count(*) FILTER (WHERE pk > 0) FROM pragma_table_info('postings')");
  return s.step() && s.i64(0) > 0 && s.i64(1) == 0;
}

void upgrade_postings(Connection& c) {
  in_transaction(c, [](Connection& c) {
    if (!postings_need_upgrade(c)) return;  // upgraded by another process meanwhile
    // The earlier indexes go with their names, which the current schema reuses,
    // and so does the list of runs a first scan that died may have left.
    c.exec(
        "DROP INDEX IF EXISTS postings_term; DROP INDEX IF EXISTS postings_chunk; "
        "DROP INDEX IF EXISTS postings_term_tf; DROP TABLE IF EXISTS postings_runs; "
        "ALTER TABLE postings RENAME TO postings_earlier;");
    // The schema's own definition makes the new table; its term index is built
    // after the copy, in one sorted pass rather than row by row.
    c.exec(kSchema);
    c.exec("DROP INDEX postings_term;");
    // Rows in key order fill the table's pages as appends do. A passage held
    // each term once; a damaged library's repeated row is stored once.
    c.exec(
        "INSERT OR IGNORE INTO postings(chunk_id, term, tf) "
        "SELECT chunk_id, term, tf FROM postings_earlier ORDER BY chunk_id, term;"
        "DROP TABLE postings_earlier;");
    if (fault_hook()) fault_hook()(c.db);
    c.exec(kSchema);
  });
}

void set_upgrade_fault_hook(std::function<void(sqlite3*)> hook) { fault_hook() = std::move(hook); }

}  // namespace tarnwick::core::store_detail
