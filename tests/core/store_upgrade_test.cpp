// Libraries written by an earlier version, whose postings were a table of rows
// with separate indexes by term and by passage: they open, answer the same and
// are brought to the current layout once, and a failure or a crash in the
// middle of that leaves them as they were.

#include "core/store/store_upgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace test;
using tarnwick::testing::TempDir;
using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Db open_raw(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  return Db(db, sqlite3_close);
}

std::string raw_text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

void raw_exec(sqlite3* db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
}

// The postings' indexes and the layout's marks, as text.
constexpr const char* kPostingsObjects =
    "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
    "(tbl_name = 'postings' AND type = 'index') OR name = 'postings_runs' ORDER BY name)";

enum class Earlier { kIndexed, kFirstScanDied };

// Turns a library's postings back into the earlier layout: a table without a
// key, in an order of its own, with the three earlier indexes, or, as a first
// scan that died left it, with none and its list of runs.
void write_earlier_layout(const std::filesystem::path& path, Earlier how) {
  const Db db = open_raw(path);
  raw_exec(db.get(),
           "BEGIN;"
           "CREATE TABLE postings_rows (term TEXT NOT NULL, chunk_id INTEGER NOT NULL, "
           "tf INTEGER NOT NULL);"
           "INSERT INTO postings_rows SELECT term, chunk_id, tf FROM postings ORDER BY term DESC;"
           "DROP TABLE postings;"
           "ALTER TABLE postings_rows RENAME TO postings;");
  if (how == Earlier::kIndexed) {
    raw_exec(db.get(),
             "CREATE INDEX postings_term ON postings(term);"
             "CREATE INDEX postings_chunk ON postings(chunk_id);"
             "CREATE INDEX postings_term_tf ON postings(term, chunk_id, tf);");
  } else {
    raw_exec(db.get(),
             "CREATE TABLE postings_runs (first INTEGER PRIMARY KEY, last INTEGER NOT NULL);"
             "INSERT INTO postings_runs VALUES (1, (SELECT max(rowid) FROM postings));");
  }
  raw_exec(db.get(), "COMMIT");
}

// What a reader sees of the index: every posting row, the vocabulary and the
// ranking reads of some terms.
using Seen = std::tuple<std::vector<std::string>, std::map<std::string, std::int64_t>,
                        std::vector<std::pair<std::int64_t, std::int64_t>>,
                        std::vector<std::pair<std::int64_t, std::int64_t>>>;

Seen seen(Store& s) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(StoreTestAccess::connection(s),
                     "SELECT term, chunk_id, tf FROM postings ORDER BY term, chunk_id", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                   std::to_string(sqlite3_column_int64(st, 1)) + "|" +
                   std::to_string(sqlite3_column_int64(st, 2)));
  }
  sqlite3_finalize(st);
  std::vector<std::pair<std::int64_t, std::int64_t>> lengths;
  for (const auto& p : s.postings_with_lengths("words"))
    lengths.emplace_back(p.chunk_id, *p.length);
  return {rows, vocab(s), s.postings_for("caf\xC3\xA9"), lengths};
}

class StoreUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store store(db);
    {
      Store::WriteBatch batch(store, std::chrono::hours(1));
      store.upsert_document(make_doc("/d/a.txt", "/d", {"alpha words", "more words caf\xC3\xA9"}));
      store.upsert_document(make_doc("/d/b.txt", "/d", {"caf\xC3\xA9 words words", "", "z"}));
    }
    store.upsert_document(make_doc("/d/c.txt", "/d", {"gamma words \xE2\x82\xAC"}));
    store.upsert_document(make_doc("/d/b.txt", "/d", {"beta caf\xC3\xA9 words"}));
    expected = seen(store);
  }
  void TearDown() override { store_detail::set_upgrade_fault_hook({}); }

  // Checks the library is in the current layout, whole, and reads as before.
  void expect_upgraded() {
    Store store(db);
    EXPECT_EQ(text_scalar(store, kPostingsObjects), "postings_term");
    EXPECT_EQ(scalar(store, "SELECT count(*) FROM pragma_table_info('postings') WHERE pk > 0"), 2);
    EXPECT_EQ(text_scalar(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(seen(store), expected);
    expect_invariants(store);
    const std::string schema =
        text_scalar(store, "SELECT group_concat(sql, ';') FROM sqlite_master");
    store.upsert_document(make_doc("/d/d.txt", "/d", {"delta words"}));
    EXPECT_EQ(store.postings_for("words").size(), std::get<3>(expected).size() + 1);
    Store reopened(db);
    EXPECT_EQ(text_scalar(reopened, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema)
        << "upgraded once";
  }

  // Checks the file still holds the earlier layout with every row.
  void expect_earlier(const std::string& objects) {
    const Db raw = open_raw(db);
    EXPECT_EQ(raw_text(raw.get(), kPostingsObjects), objects);
    EXPECT_EQ(raw_text(raw.get(), "SELECT count(*) FROM postings"),
              std::to_string(std::get<0>(expected).size()));
    EXPECT_EQ(
        raw_text(raw.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'postings_earlier'"),
        "0");
    EXPECT_EQ(raw_text(raw.get(), "PRAGMA integrity_check"), "ok");
  }

  TempDir dir;
  std::filesystem::path db = dir / "library.sqlite3";
  Seen expected;
};

TEST_F(StoreUpgradeTest, EarlierLayoutsOpenAnswerTheSameAndAreUpgradedOnce) {
  const auto original = dir / "original.sqlite3";
  std::filesystem::copy_file(db, original);
  for (const Earlier how : {Earlier::kIndexed, Earlier::kFirstScanDied}) {
    SCOPED_TRACE(how == Earlier::kIndexed ? "indexed" : "first scan died");
    std::filesystem::copy_file(original, db, std::filesystem::copy_options::overwrite_existing);
    write_earlier_layout(db, how);
    expect_earlier(how == Earlier::kIndexed ? "postings_chunk postings_term postings_term_tf"
                                            : "postings_runs");
    expect_upgraded();
  }
}

TEST_F(StoreUpgradeTest, AFailureInTheMiddleLeavesTheEarlierLayout) {
  write_earlier_layout(db, Earlier::kIndexed);
  store_detail::set_upgrade_fault_hook(
      [](sqlite3*) { throw Error(ErrorKind::kDatabaseError, "database or disk is full"); });
  EXPECT_THROW(Store{db}, Error);
  expect_earlier("postings_chunk postings_term postings_term_tf");
  store_detail::set_upgrade_fault_hook({});
  expect_upgraded();
}

// A process killed in the middle of the upgrade, after it has written part of
// the new layout into the log: the next opening finds the earlier layout whole
// and upgrades it.
TEST_F(StoreUpgradeTest, AProcessKilledInTheMiddleLeavesTheEarlierLayout) {
  write_earlier_layout(db, Earlier::kIndexed);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    store_detail::set_upgrade_fault_hook([](sqlite3* c) {
      sqlite3_db_cacheflush(c);  // the uncommitted pages go to the log
      raise(SIGKILL);
    });
    Store opened(db);
    _exit(0);  // not reached: the upgrade kills the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  expect_earlier("postings_chunk postings_term postings_term_tf");
  expect_upgraded();
}

}  // namespace
}  // namespace tarnwick::core
