// The library database: schema, folders, documents, the index reads,
// embeddings, rollback of failed writes and the index invariants.

#include "core/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "core/base/error.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace test;
using tarnwick::testing::TempDir;

// Each test gets a new temporary directory and a Store opened on a path whose parent folders do
// not exist yet, so opening has to create them. Members are built in declaration order, so `dir`
// exists before `db` is formed and `db` before `store` opens it.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Neither "support" nor "nested" exists under the temporary directory at the start;
  // FreshDatabaseHasSchemaPragmasAndMeta then checks that the file was created.
  std::filesystem::path db = dir / "support/nested/library.sqlite3";
  std::unique_ptr<Store> store = std::make_unique<Store>(db);
};

// Runs `fn` on a thread of its own (and so on a connection of its own).
template <typename Fn>
void on_other_thread(Fn fn) {
  // The thread is joined before returning, so every EXPECT inside `fn` is recorded within the
  // calling test, and the locals captured by reference stay alive for the whole call.
  std::thread(fn).join();
}

// Opens a connection of its own (as another process's) into `holder` and leaves
// it in the middle of a write transaction that has added the folder "/held";
// the caller commits it.
using SqliteHandle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
// BEGIN IMMEDIATE takes the database's write lock at once. Until the caller commits, a write from
// any other connection has to wait, and the "/held" row stays invisible to other connections.
void hold_write_transaction(const std::filesystem::path& db, SqliteHandle& holder) {
  sqlite3* other = nullptr;
  // The connection is opened with raw sqlite3 rather than through Store, so none of Store's
  // connection setup is applied to it, as with a separate process.
  sqlite3_open(db.c_str(), &other);
  holder.reset(other);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO folders(path) VALUES ('/held')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// Schema objects are listed in creation order (rowid of sqlite_master), with indexes and triggers
// included. Adding, renaming or reordering any object in the schema changes the expected string.
TEST_F(StoreTest, FreshDatabaseHasSchemaPragmasAndMeta) {
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(text_scalar(*store,
                        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                        "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "documents documents_folder chunks chunks_doc postings postings_term "
            "vocab embeddings folders meta chunks_id_length vocab_spent "
            "chunk_totals chunk_totals_insert chunk_totals_delete chunk_totals_update "
            "chunk_length_blocks");
  EXPECT_EQ(text_scalar(*store, "SELECT v FROM meta WHERE k = 'schema_version'"), "1");
  // A fresh library is expected to start with the meta value "0 0" under length_blocks, alongside
  // schema version "1".
  EXPECT_EQ(text_scalar(*store, "SELECT v FROM meta WHERE k = 'length_blocks'"), "0 0");
  // Every thread's connection is set up the same way.
  on_other_thread([&] {
    EXPECT_EQ(text_scalar(*store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(*store, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(scalar(*store, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(*store, "PRAGMA temp_store"), 2);  // MEMORY
  });
}

// A new library gets 16 KiB pages; one made with 4 KiB pages (by an earlier
// version) keeps them and works. Either way the log is checkpointed every
// 32 MiB, and every 256 MiB during a write batch.
TEST_F(StoreTest, PageSizeOfNewAndExistingLibraries) {
  // With 16 KiB pages, 2048 pages × 16 KiB = 32 MiB, which is the checkpoint threshold the comment
  // above names.
  EXPECT_EQ(scalar(*store, "PRAGMA page_size"), 16384);
  EXPECT_EQ(scalar(*store, "PRAGMA wal_autocheckpoint"), 2048);
  {
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    // During a batch the limit rises to 16384 pages × 16 KiB = 256 MiB.
    EXPECT_EQ(scalar(*store, "PRAGMA wal_autocheckpoint"), 16384);
  }
  // Leaving the batch's scope restores the normal limit.
  EXPECT_EQ(scalar(*store, "PRAGMA wal_autocheckpoint"), 2048);

  const auto old_db = dir / "old.sqlite3";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(old_db.c_str(), &raw), SQLITE_OK);
    // page_size takes effect only before the file has content, so it is set ahead of CREATE TABLE.
    // That statement fixes 4096-byte pages in the file.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; "
                                "CREATE TABLE kept(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  Store old(old_db);
  EXPECT_EQ(scalar(old, "PRAGMA page_size"), 4096);
  // With 4 KiB pages the page count doubles, so 8192 × 4 KiB gives the same 32 MiB threshold as
  // the new library.
  EXPECT_EQ(scalar(old, "PRAGMA wal_autocheckpoint"), 8192);
  // A write on the old-format file proves it is usable, not just openable.
  old.upsert_document(make_doc("/d/a.txt", "/d", {"alpha beta"}));
  EXPECT_EQ(vocab(old), (std::map<std::string, std::int64_t>{{"alpha", 1}, {"beta", 1}}));
}

// A write that meets another process's write transaction waits for it (the
// 30-second limit itself is exercised with a real second process in the app
// tests) and then goes in.
TEST_F(StoreTest, AWriteWaitsForAnotherConnectionsTransaction) {
  // sqlite3_close is the deleter, so the second connection is closed even when an assertion leaves
  // the test early.
  SqliteHandle holder(nullptr, sqlite3_close);
  ASSERT_NO_FATAL_FAILURE(hold_write_transaction(db, holder));
  sqlite3* other = holder.get();
  std::thread release([other] {
    // The holder commits after 300 ms. The 250 ms lower bound below leaves slack for timer and
    // scheduling jitter while still proving that add_folder waited rather than failing at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  store->add_folder("/waited");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // Both rows are present: the held insert committed first, and the waiting write went in after
  // it.
  EXPECT_EQ(text_scalar(*store, "SELECT group_concat(path, ' ') FROM folders ORDER BY path"),
            "/held /waited");
}

// Opening a complete library takes no write lock, so a one-shot command does
// not wait for another process's writer (a scan commits every half second).
TEST_F(StoreTest, OpeningACompleteLibraryDoesNotWaitForAWriter) {
  SqliteHandle holder(nullptr, sqlite3_close);
  ASSERT_NO_FATAL_FAILURE(hold_write_transaction(db, holder));
  sqlite3* other = holder.get();
  // If opening needed the write lock, this line would block until the busy time-out, because the
  // holder commits only at the end of the test.
  Store opened(db);  // would wait out the whole busy time-out and fail
  // The holder's uncommitted "/held" row is invisible to the new connection, so the list is empty.
  EXPECT_TRUE(opened.folders().empty());
  EXPECT_FALSE(sqlite3_get_autocommit(other)) << "the writer still holds its transaction";
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
}

TEST_F(StoreTest, ReopeningKeepsRowsAndAForeignSchemaVersion) {
  store->add_folder("/docs");
  const auto id = store->upsert_document(make_doc("/docs/a.txt", "/docs", {"alpha beta"}));
  // The version is rewritten by raw SQL to check that reopening neither resets it nor refuses the
  // file.
  exec(*store, "UPDATE meta SET v = '7' WHERE k = 'schema_version'");
  // The old Store is destroyed before the new one opens, so nothing stays cached in memory between
  // the two.
  store.reset();
  store = std::make_unique<Store>(db);
  EXPECT_EQ(text_scalar(*store, "SELECT v FROM meta WHERE k = 'schema_version'"), "7");
  ASSERT_TRUE(store->document(id));
  EXPECT_EQ(store->chunks_of_document(id).size(), 1u);
  EXPECT_EQ(store->folders().size(), 1u);
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"alpha", 1}, {"beta", 1}}));
}

TEST(StoreOpenTest, UnusablePathsFailWithDatabaseError) {
  TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directories(dir / "folder.sqlite3");
  // The first path has a regular file as its parent directory; the second names an existing
  // directory. Both must throw an Error of kind kDatabaseError and no other exception type.
  for (const auto& path : {dir / "file/library.sqlite3", dir / "folder.sqlite3"}) {
    try {
      Store s(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::kDatabaseError) << path;
    }
  }
}

TEST_F(StoreTest, FoldersAreReplacedOrderedAndRemovedWithTheirDocuments) {
  // The second argument is a per-folder flag. Re-adding "/a" with false below replaces its row, so
  // each path keeps one entry and folders() returns them sorted by path.
  store->add_folder("/b", true);
  store->add_folder("/a", true);
  const double first = static_cast<double>(scalar(*store, "SELECT added_at FROM folders WHERE path='/a'"));
  store->add_folder("/a", false);
  EXPECT_EQ(store->folders(),
            (std::vector<std::pair<std::string, bool>>{{"/a", false}, {"/b", true}}));
  // added_at is compared through scalar's int64 conversion, so only whole seconds are checked;
  // re-adding must not move it earlier.
  EXPECT_GE(static_cast<double>(scalar(*store, "SELECT added_at FROM folders WHERE path='/a'")),
            first);

  store->upsert_document(make_doc("/a/1.txt", "/a", {"one shared"}));
  store->upsert_document(make_doc("/a/2.txt", "/a", {"two shared"}));
  store->upsert_document(make_doc("/b/3.txt", "/b", {"three shared"}));

  // An unknown folder removes nothing, returns 0, and leaves folders and documents untouched.
  EXPECT_EQ(store->remove_folder("/nowhere"), 0);
  EXPECT_EQ(store->folders().size(), 2u);
  EXPECT_EQ(store->documents().size(), 3u);

  // The result is the number of documents removed. "shared" drops from df 3 to 1, and "one" and
  // "two" vanish with their only passages.
  EXPECT_EQ(store->remove_folder("/a"), 2);
  EXPECT_EQ(store->folders(), (std::vector<std::pair<std::string, bool>>{{"/b", true}}));
  ASSERT_EQ(store->documents().size(), 1u);
  EXPECT_EQ(store->documents()[0].path, "/b/3.txt");
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"shared", 1}, {"three", 1}}));
  expect_invariants(*store);
}

TEST_F(StoreTest, DocumentLookupsReturnWholeRecords) {
  // A mixed-case name with an overridden extension checks that both are stored exactly as given.
  DocumentInput in = make_doc("/docs/sub/Report.PDF", "/docs", {"first passage", "second"});
  in.ext = ".pdf";
  in.chunks[0].heading = "Scope";
  in.chunks[0].page = 3;
  const auto id = store->upsert_document(in);
  // An input with no passages and no sha256: it is stored with the given status and error,
  // chunk_count 0 and an empty hash.
  store->upsert_document({.path = "/docs/broken.docx",
                          .folder = "/docs",
                          .title = "Broken",
                          .ext = ".docx",
                          .size = 7,
                          .mtime = 5.25,
                          .status = "skipped",
                          .error = "File is not a zip file"});
  store->upsert_document(make_doc("/other/x.txt", "/other", {"x"}, "Alpha"));

  const auto row = store->document_by_path("/docs/sub/Report.PDF");
  ASSERT_TRUE(row);
  // make_doc sets no status, so "indexed" is the status the input carries by default. chunk_count
  // 2 is taken from the two passages.
  EXPECT_EQ(*row, (DocumentRow{id, "/docs/sub/Report.PDF", "/docs", "Title", ".pdf", 100, 1000.5,
                               "ab12", 2, "indexed", std::nullopt}));
  // name() is the path's last component, case kept.
  EXPECT_EQ(row->name(), "Report.PDF");
  EXPECT_EQ(store->document(id), row);
  EXPECT_FALSE(store->document(id + 100));
  EXPECT_FALSE(store->document_by_path("/docs/missing.txt"));

  const auto broken = store->document_by_path("/docs/broken.docx");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, "skipped");
  EXPECT_EQ(broken->error, "File is not a zip file");
  EXPECT_EQ(broken->chunk_count, 0);
  EXPECT_EQ(broken->sha256, "");

  std::vector<std::string> titles;
  // An absent folder and an empty folder string both list every document. The expected order is by
  // title.
  for (const auto& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
    titles.clear();
    for (const auto& d : store->documents(folder)) titles.push_back(d.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Broken", "Title"}));
  }
  EXPECT_EQ(store->documents("/other").size(), 1u);
  // Maps each path in the folder to its (mtime, size), skipped documents included and other
  // folders left out.
  EXPECT_EQ(store->paths_in_folder("/docs"),
            (std::unordered_map<std::string, std::pair<double, std::int64_t>>{
                {"/docs/sub/Report.PDF", {1000.5, 100}}, {"/docs/broken.docx", {5.25, 7}}}));

  // chunks_of_document returns passages by ordinal. A heading and page are kept only where the
  // input set them.
  const auto passages = store->chunks_of_document(id);
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].heading, "Scope");
  EXPECT_EQ(passages[0].page, 3);
  EXPECT_EQ(passages[0].text, "first passage");
  EXPECT_EQ(passages[1].heading, std::nullopt);
  EXPECT_EQ(passages[1].page, std::nullopt);
  EXPECT_EQ(passages[1].ordinal, 1);
}

TEST_F(StoreTest, FrequenciesCountPassagesAndFallBackOnDelete) {
  // df counts passages, not occurrences: "alpha" occurs three times in this document but in two
  // passages, so its df is 2.
  const auto a = store->upsert_document(
      make_doc("/d/a.txt", "/d", {"alpha alpha beta", "alpha gamma"}));
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{
                               {"alpha", 2}, {"beta", 1}, {"gamma", 1}}));
  const auto b = store->upsert_document(make_doc("/d/b.txt", "/d", {"alpha"}));
  // One more passage holding "alpha" brings its df to 3. Deleting a then lowers it by 2, to 1.
  EXPECT_EQ(vocab(*store)["alpha"], 3);
  store->delete_document(a);
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"alpha", 1}}));
  store->delete_document(b);
  EXPECT_TRUE(vocab(*store).empty());
  EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM postings"), 0);
  EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM chunks"), 0);
  // An unknown id is no error and changes nothing.
  store->upsert_document(make_doc("/d/c.txt", "/d", {"delta"}));
  // This id matches no document, so the call must leave the "delta" row alone.
  store->delete_document(987654);
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"delta", 1}}));
  expect_invariants(*store);
}

// A deletion removes every vocabulary row at 0 or below, also rows it did not
// lower itself (left by an older or damaged database).
TEST_F(StoreTest, DeletionSweepsEverySpentVocabularyRow) {
  const auto id = store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha"}));
  store->upsert_document(make_doc("/d/b.txt", "/d", {"beta"}));
  // Rows with df 0 and -2 are inserted directly. Deleting a, which never touched them, must still
  // sweep them away.
  exec(*store, "INSERT INTO vocab(term, df) VALUES ('stale', 0), ('negative', -2)");
  store->delete_document(id);
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"beta", 1}}));
}

TEST_F(StoreTest, LengthsCountCodePoints) {
  // The expected lengths are code-point counts, not byte counts. The empty passage has length 0
  // and is still stored as a passage.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"caf\xC3\xA9", 4},              // precomposed e-acute: 2 bytes, 1 character
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2},  // two CJK characters
      {"\xF0\x9F\x98\x80!", 2},         // a character outside the BMP
      {"", 0},
  };
  std::vector<std::string> texts;
  for (const auto& [t, n] : cases) texts.push_back(t);
  const auto id = store->upsert_document(make_doc("/d/u.txt", "/d", texts));
  const auto rows = store->chunks_of_document(id);
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].length, cases[i].second) << cases[i].first;
    EXPECT_EQ(rows[i].text, cases[i].first);
  }
}

TEST_F(StoreTest, ReplacingKeepsAddedAtAndLeavesOnlyTheNewVersion) {
  const auto old_id =
      store->upsert_document(make_doc("/d/a.txt", "/d", {"old words here", "old again"}));
  // The old version's first passage gets a vector, so the test can check that the vector goes away
  // with its passage.
  store->store_embeddings("m", {{store->chunks_of_document(old_id)[0].id, {0.5, 0.25}}});
  // Recognisable values show which timestamps a replacement keeps and which it refreshes.
  exec(*store, "UPDATE documents SET added_at = 123.5, indexed_at = 1 WHERE id = " +
                   std::to_string(old_id));
  store->upsert_document(make_doc("/d/other.txt", "/d", {"here stays"}));

  const auto new_id = store->upsert_document(make_doc("/d/a.txt", "/d", {"new words"}));
  // The value is multiplied by 10 in SQL because scalar returns an integer: 123.5 × 10 = 1235
  // exactly, so the earlier added_at survives the replacement.
  EXPECT_EQ(scalar(*store, "SELECT added_at * 10 FROM documents WHERE path = '/d/a.txt'"), 1235);
  // indexed_at is rewritten at the replacement, so it rises above the planted 1.
  EXPECT_GT(scalar(*store, "SELECT indexed_at FROM documents WHERE path = '/d/a.txt'"), 1);
  EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM documents WHERE path = '/d/a.txt'"), 1);
  // The replacement deletes the old row and inserts a new one, so the id changes and the old id
  // finds nothing.
  EXPECT_NE(new_id, old_id);
  EXPECT_FALSE(store->document(old_id));
  EXPECT_EQ(store->chunks_of_document(new_id).size(), 1u);
  // 2 = the new version's one passage plus the one passage of other.txt.
  EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM chunks"), 2);
  // The vector of the replaced passage is gone with it.
  EXPECT_EQ(store->embedding_count("m"), 0);

  // The vocabulary equals that of a library that only ever saw the new version.
  TempDir fresh_dir;
  // A library that only ever received the final versions. Equal vocabularies show that replacing
  // left no df residue.
  Store fresh(fresh_dir / "library.sqlite3");
  fresh.upsert_document(make_doc("/d/other.txt", "/d", {"here stays"}));
  fresh.upsert_document(make_doc("/d/a.txt", "/d", {"new words"}));
  EXPECT_EQ(vocab(*store), vocab(fresh));
  expect_invariants(*store);
}

TEST_F(StoreTest, PostingsArgumentEdgeCases) {
  DocumentInput in = make_doc("/d/a.txt", "/d", {"p0", "p1", "p2"});
  // Postings are (passage index, counts) pairs, not keyed by passage id, so duplicated and
  // out-of-range indexes are possible.
  in.postings = {{0, {{"first", 1}}},
                 {0, {{"later", 2}}},  // the later pair for index 0 wins
                 {2, {}},              // an empty map adds nothing
                 {7, {{"beyond", 1}}}};  // no such passage
  const auto id = store->upsert_document(in);
  // "first" is gone because a later pair replaced index 0, and "beyond" is gone because index 7
  // has no passage. Passage 2 carries no postings.
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"later", 1}}));
  const auto posts = store->postings_for("later");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], std::make_pair(store->chunks_of_document(id)[0].id, std::int64_t{2}));
  // chunk_count comes from the passages, not from the postings: 3.
  EXPECT_EQ(store->document(id)->chunk_count, 3);
  expect_invariants(*store);
}

// The compact counts behave as the map they stand for, however they are built.
TEST(TermCountsTest, CountsTheSameHoweverBuilt) {
  // Also terms alike in their first eight bytes, one ending where another goes
  // on with a zero byte, and bytes above 0x7f.
  const std::string nul("ab\0", 3);
  // In byte order, "" comes first, a prefix sorts before its extensions ("ab" before "ab\0" before
  // "alpha"), and "émile" comes last because its first byte is above 0x7f.
  const std::vector<std::string> tokens = {
      "zeta",           "alpha", "zeta", "",  "émile",           "alpha",    "zeta",
      "beta",           "ab",    "a",    nul, "internationally", "internat", "international",
      "internationally"};
  const std::map<std::string, std::int64_t> expected = {{"", 1},
                                                        {"a", 1},
                                                        {"ab", 1},
                                                        {nul, 1},
                                                        {"alpha", 2},
                                                        {"beta", 1},
                                                        {"internat", 1},
                                                        {"international", 1},
                                                        {"internationally", 2},
                                                        {"zeta", 3},
                                                        {"émile", 1}};
  TermCounts by_index;
  for (const auto& t : tokens) ++by_index[t];
  // The same counts are built two ways: one token at a time through operator[], and all at once
  // through from_tokens.
  const TermCounts from_tokens = TermCounts::from_tokens(tokens);
  for (const TermCounts* counts : std::array<const TermCounts*, 2>{&by_index, &from_tokens}) {
    // Visited in byte order, each term once.
    const std::vector<std::pair<std::string, std::int64_t>> seen(counts->begin(), counts->end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>(expected.begin(),
                                                                       expected.end())));
    EXPECT_EQ(counts->size(), expected.size());
    EXPECT_EQ(counts->get("zeta"), 3);
    EXPECT_EQ(counts->get("missing"), 0);
  }
  // Equality compares contents, so the two ways of building must agree.
  EXPECT_EQ(by_index, from_tokens);
  EXPECT_TRUE(TermCounts::from_tokens({}).empty());
  // A term listed twice keeps its first count, as a map built from the list would.
  const TermCounts listed = {{"b", 2}, {"a", 1}, {"b", 5}};
  EXPECT_EQ(listed, (TermCounts{{"a", 1}, {"b", 2}}));
  EXPECT_NE(listed, (TermCounts{{"a", 1}, {"b", 5}}));
}

TEST_F(StoreTest, EmptyLibraryReads) {
  // An empty library reports 0 passages with an average of 1.0, not 0.
  EXPECT_EQ(store->corpus_stats(), std::make_pair(std::int64_t{0}, 1.0));
  EXPECT_EQ(store->summary(), Summary{});
  EXPECT_TRUE(store->document_frequencies({"anything"}).empty());
  EXPECT_TRUE(store->postings_for("anything").empty());
  EXPECT_TRUE(store->chunk_lengths({1, 2}).empty());
  EXPECT_TRUE(store->unembedded_chunk_ids("m").empty());
}

TEST_F(StoreTest, CorpusStatsAverages) {
  // Two empty passages give total length 0, yet the average is reported as 1.0, the same value as
  // for no passages.
  store->upsert_document(make_doc("/d/z.txt", "/d", {"", ""}));
  EXPECT_EQ(store->corpus_stats(), std::make_pair(std::int64_t{2}, 1.0));
  store->upsert_document(make_doc("/d/a.txt", "/d", {"abcd", "abcdefgh"}));
  // Lengths 0, 0, 4 and 8 give 12 / 4 = 3.0.
  EXPECT_EQ(store->corpus_stats(), std::make_pair(std::int64_t{4}, 3.0));
  // The totals follow any writer's changes, and a library that lacks them (as
  // one written before they existed) gains them, counted, when opened.
  exec(*store, "DELETE FROM chunks WHERE length = 8; UPDATE chunks SET length = 7 WHERE length = 4");
  // The read runs on another thread's connection, so the totals must have followed the raw changes
  // on disk.
  on_other_thread([&] { EXPECT_EQ(store->corpus_stats(), std::make_pair(std::int64_t{3}, 7.0 / 3)); });
  // Dropping the totals table and its triggers leaves a library without them, which the next open
  // must rebuild by counting.
  exec(*store,
       "DROP TRIGGER chunk_totals_insert; DROP TRIGGER chunk_totals_delete; "
       "DROP TRIGGER chunk_totals_update; DROP TABLE chunk_totals");
  Store reopened(db);
  reopened.upsert_document(make_doc("/d/b.txt", "/d", {"xy"}));
  // After the rebuild and one more passage of 2 characters: 4 passages with 0 + 0 + 7 + 2 = 9, so
  // 9/4.
  EXPECT_EQ(reopened.corpus_stats(), std::make_pair(std::int64_t{4}, 9.0 / 4));
  // count_passages counts the passages directly and must agree with the rebuilt totals.
  EXPECT_EQ(reopened.corpus_stats(), reopened.count_passages());
}

TEST_F(StoreTest, SummaryCountsReadableAndSkippedDocuments) {
  store->add_folder("/d");
  // Three readable documents, each with two passages.
  for (int bytes : {10, 20, 30}) {
    auto d = make_doc("/d/" + std::to_string(bytes), "/d", {"x y", "z"});
    d.size = bytes;
    store->upsert_document(d);
  }
  // The skipped document has no passages, and its 1000 bytes must not be counted.
  store->upsert_document(
      {.path = "/d/bad.pdf", .folder = "/d", .title = "bad", .ext = ".pdf", .size = 1000,
       .status = "skipped", .error = "No text"});
  const Summary s = store->summary();
  // bytes 10 + 20 + 30 = 60; passages 3 × 2 = 6; the skipped document counts only under skipped.
  EXPECT_EQ(s, (Summary{.documents = 3, .bytes = 60, .skipped = 1, .passages = 6, .folders = 1}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // items() yields the fields in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"documents", "bytes", "skipped", "passages", "folders"}));
}

TEST_F(StoreTest, RankingReads) {
  const auto id = store->upsert_document(
      make_doc("/d/a.txt", "/d", {"apple banana apple", "banana cherry", "cherry"}));
  const auto rows = store->chunks_of_document(id);
  ASSERT_EQ(rows.size(), 3u);

  // The log records only statements run after it is created.
  StatementLog log(*store);
  EXPECT_TRUE(store->document_frequencies({}).empty());
  EXPECT_EQ(log.size(), 0u) << "an empty term list runs no statement";

  // Duplicate and missing terms are passed on. The single statement binds all 4, so the list is
  // sent as given; the result holds only known terms, "cherry" once with df 2.
  auto dfs = store->document_frequencies({"cherry", "missing", "apple", "cherry"});
  std::sort(dfs.begin(), dfs.end());
  EXPECT_EQ(dfs, (std::vector<std::pair<std::string, std::int64_t>>{{"apple", 1}, {"cherry", 2}}));
  EXPECT_EQ(log.params_of("SELECT term, df FROM vocab WHERE term IN ("), std::vector<int>{4});
  EXPECT_TRUE(store->document_frequencies({"missing", "absent"}).empty());

  auto posts = store->postings_for("banana");
  std::sort(posts.begin(), posts.end());
  // "banana" occurs once in each of the first two passages.
  EXPECT_EQ(posts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{rows[0].id, 1},
                                                                        {rows[1].id, 1}}));
  EXPECT_EQ(store->postings_for("apple")[0].second, 2);

  // "apple banana apple" is 18 code points and "cherry" is 6. The unknown id 999 is left out of
  // the map.
  EXPECT_EQ(store->chunk_lengths({rows[0].id, rows[2].id, 999}),
            (std::unordered_map<std::int64_t, std::int64_t>{{rows[0].id, 18}, {rows[2].id, 6}}));
  const auto fetched = store->chunks({rows[1].id, 999});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched.at(rows[1].id), rows[1]);
}

TEST_F(StoreTest, IdListsAreSentInBatchesOf900) {
  // 1000 one-word passages give 1000 real passage ids.
  std::vector<std::string> texts(1000, "w");
  const auto id = store->upsert_document(make_doc("/d/big.txt", "/d", texts));
  std::vector<std::int64_t> ids;
  for (const auto& c : store->chunks_of_document(id)) ids.push_back(c.id);
  // The two vectors sit in different batches: ids[0] in the first, ids[950] in the second.
  store->store_embeddings("m", {{ids[0], {1.0}}, {ids[950], {2.0}}});
  const std::int64_t top = ids.back();
  // The list is padded to 1801 ids with ids past the last passage, which match no row.
  for (std::int64_t extra = 1; ids.size() < 1801; ++extra) ids.push_back(top + extra);

  StatementLog log(*store);
  // 1801 ids are bound as 900 + 900 + 1 across three statements, and only the 1000 real ids come
  // back.
  EXPECT_EQ(store->chunks(ids).size(), 1000u);
  EXPECT_EQ(
      log.params_of(
          "SELECT id, doc_id, ordinal, heading, page, length, text FROM chunks WHERE id IN ("),
      (std::vector<int>{900, 900, 1}));
  EXPECT_EQ(store->chunk_lengths(ids).size(), 1000u);
  EXPECT_EQ(log.params_of("SELECT id, length FROM chunks"), (std::vector<int>{900, 900, 1}));
  const auto vecs = store->embeddings_for(ids, "m");
  ASSERT_EQ(vecs.size(), 2u);
  // Results come back in batch order, so the first batch's vector comes first.
  EXPECT_EQ(vecs[0].first, ids[0]);  // batch order
  EXPECT_EQ(vecs[1].first, ids[950]);
  // The embeddings query also binds the model name, so each batch carries one extra parameter:
  // 901, 901 and 2.
  EXPECT_EQ(log.params_of("SELECT chunk_id, vec FROM embeddings"),
            (std::vector<int>{901, 901, 2}));
  const std::size_t before = log.size();
  EXPECT_TRUE(store->chunks({}).empty());
  EXPECT_TRUE(store->embeddings_for({}, "m").empty());
  // Empty id lists return at once without running any statement.
  EXPECT_EQ(log.size(), before);
}

TEST_F(StoreTest, VectorsRoundTripAsPackedSinglePrecision) {
  const auto id = store->upsert_document(make_doc("/d/a.txt", "/d", {"a", "b"}));
  const auto rows = store->chunks_of_document(id);
  std::vector<double> v(768);
  // sin(i)/3 is generally not exact in single precision, so the comparison below holds only
  // against the float-converted values.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i)) / 3.0;
  store->store_embeddings("nomic", {{rows[0].id, v}});

  // 768 values × 4 bytes = 3072 bytes, as the "packed" in the test's name says.
  EXPECT_EQ(scalar(*store, "SELECT length(vec) FROM embeddings"), 4 * 768);
  EXPECT_EQ(scalar(*store, "SELECT dim FROM embeddings"), 768);
  const auto got = store->embeddings_for({rows[0].id, rows[1].id}, "nomic");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].second.size(), 768u);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(got[0].second[i], static_cast<float>(v[i]));

  // Little-endian binary32, no header.
  EXPECT_EQ(pack_vector(std::vector<double>{1.0, -2.0}),
            std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
  EXPECT_EQ(unpack_vector(std::string("\x00\x00\x80\x3F", 4)), std::vector<float>{1.0f});
  EXPECT_TRUE(unpack_vector("").empty());
  // 3 and 5 bytes are not multiples of 4, so neither can be unpacked into whole floats.
  for (const std::string bad : {"abc", "abcde"}) {
    try {
      unpack_vector(bad);
      ADD_FAILURE() << bad.size();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::kDatabaseError);
    }
  }
  // A damaged blob in the database fails the lookup.
  exec(*store, "UPDATE embeddings SET vec = x'0102030405'");
  EXPECT_THROW(store->embeddings_for({rows[0].id}, "nomic"), Error);
}

TEST_F(StoreTest, OneVectorPerPassageWhateverTheModel) {
  const auto id = store->upsert_document(make_doc("/d/a.txt", "/d", {"a", "b", "c"}));
  std::vector<std::int64_t> ids;
  for (const auto& c : store->chunks_of_document(id)) ids.push_back(c.id);
  store->store_embeddings("A", {{ids[0], {1.0}}, {ids[1], {2.0}}});
  EXPECT_EQ(store->embedding_count("A"), 2);
  // Storing a "B" vector for ids[0] replaces its "A" vector, because each passage keeps one vector
  // whatever the model.
  store->store_embeddings("B", {{ids[0], {3.0, 4.0}}});
  EXPECT_EQ(store->embedding_count("A"), 1);
  EXPECT_EQ(store->embedding_count("B"), 1);
  EXPECT_EQ(scalar(*store, "SELECT COUNT(*) FROM embeddings"), 2);
  auto unembedded_b = store->unembedded_chunk_ids("B");
  std::sort(unembedded_b.begin(), unembedded_b.end());
  // For "B", ids[0] now has a vector, leaving ids[1] and ids[2] unembedded.
  EXPECT_EQ(unembedded_b, (std::vector<std::int64_t>{ids[1], ids[2]}));
  auto unembedded_a = store->unembedded_chunk_ids("A");
  std::sort(unembedded_a.begin(), unembedded_a.end());
  EXPECT_EQ(unembedded_a, (std::vector<std::int64_t>{ids[0], ids[2]}));
  // The second argument caps how many ids are returned.
  EXPECT_EQ(store->unembedded_chunk_ids("A", 1).size(), 1u);
  EXPECT_TRUE(store->embeddings_for({ids[1]}, "B").empty());

  StatementLog log(*store);
  // An empty batch runs no statement at all.
  store->store_embeddings("A", {});
  EXPECT_EQ(log.size(), 0u);

  store->clear_embeddings();
  EXPECT_EQ(store->embedding_count("A") + store->embedding_count("B"), 0);
}

TEST_F(StoreTest, VectorsForVanishedPassagesRefuseTheWholeBatch) {
  const auto id = store->upsert_document(make_doc("/d/a.txt", "/d", {"a"}));
  const auto chunk = store->chunks_of_document(id)[0].id;
  try {
    // The second id is 500 past the only passage. The whole call fails, and the first, valid
    // vector is not kept either.
    store->store_embeddings("m", {{chunk, {1.0}}, {chunk + 500, {2.0}}});
    ADD_FAILURE() << "a vector for a missing passage was stored";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::kDatabaseError);
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
  }
  EXPECT_EQ(store->embedding_count("m"), 0);
  // Autocommit is back on, so the failed call left no transaction open.
  EXPECT_TRUE(sqlite3_get_autocommit(StoreTestAccess::connection(*store)));
}

// A statement that fails in the middle of an upsert: the replaced version
// stays as it was (its removal was part of the failed write), nothing of the
// new one is visible, and the failed transaction is not committed by the next
// write.
TEST_F(StoreTest, FailedUpsertRollsBackBeforeTheNextWrite) {
  store->upsert_document(make_doc("/d/keep.txt", "/d", {"kept words"}));
  store->upsert_document(make_doc("/d/a.txt", "/d", {"old version"}));
  const auto before = vocab(*store);
  // The trigger aborts the insert of "boom", the second of the new version's three passages.
  exec(*store,
       "CREATE TRIGGER fail_chunk BEFORE INSERT ON chunks WHEN NEW.text = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  try {
    store->upsert_document(make_doc("/d/a.txt", "/d", {"new words", "boom", "tail"}));
    ADD_FAILURE() << "the injected failure did not reach the caller";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::kDatabaseError);
    // The trigger's message reaches the caller unchanged.
    EXPECT_STREQ(e.what(), "injected failure");
  }
  EXPECT_TRUE(sqlite3_get_autocommit(StoreTestAccess::connection(*store)))
      << "transaction left open";
  // Had the failed transaction stayed open, this write would commit its leftovers along with the
  // folder.
  store->add_folder("/d");  // the next write on the same connection

  // Another thread's connection sees only committed data: the old version with its one passage,
  // the old vocabulary and the new folder.
  on_other_thread([&] {
    const auto kept = store->document_by_path("/d/a.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->chunk_count, 1);
    EXPECT_EQ(vocab(*store), before);
    EXPECT_EQ(store->folders().size(), 1u);
    expect_invariants(*store);
  });
  EXPECT_EQ(before, vocab(*store));
  exec(*store, "DROP TRIGGER fail_chunk");
  // With the trigger gone, a passage containing "boom" goes in normally.
  store->upsert_document(make_doc("/d/a.txt", "/d", {"boom again"}));
  EXPECT_TRUE(store->document_by_path("/d/a.txt"));
  expect_invariants(*store);
}

// In a write batch the writes share one transaction: other connections see
// them only at the commit, and a failing write takes back only itself.
TEST_F(StoreTest, WriteBatchCommitsTogetherAndUndoesOnlyAFailedWrite) {
  store->upsert_document(make_doc("/d/c.txt", "/d", {"old c"}));
  exec(*store,
       "CREATE TRIGGER fail_chunk BEFORE INSERT ON chunks WHEN NEW.text = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // Fails after the passage and its totals are written, and keeps what its
  // statement did: the document's savepoint must still undo all of it.
  exec(*store,
       "CREATE TRIGGER fail_late AFTER INSERT ON chunks WHEN NEW.text = 'bang' "
       "BEGIN SELECT RAISE(FAIL, 'injected failure'); END");
  {
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    // A second WriteBatch on a store that already has one throws.
    EXPECT_THROW(Store::WriteBatch{*store}, Error) << "a second batch on one store";
    store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha words"}));
    store->upsert_document(make_doc("/d/b.txt", "/d", {"beta words"}));
    // "new c" fails at "boom", so only that document's write is undone, and the old "c.txt" stays
    // in the batch.
    EXPECT_THROW(store->upsert_document(make_doc("/d/c.txt", "/d", {"new c", "boom"})), Error);
    // RAISE(FAIL) keeps its statement's earlier changes, so only the document's savepoint removes
    // f's first passage and its totals.
    EXPECT_THROW(store->upsert_document(make_doc("/d/f.txt", "/d", {"first f", "bang"})), Error);
    // The failed f is invisible even inside the batch.
    EXPECT_FALSE(store->document_by_path("/d/f.txt"));
    EXPECT_TRUE(store->document_by_path("/d/a.txt")) << "the batch sees its own writes";
    // Before the commit, other connections see only "c.txt", written before the batch.
    on_other_thread([&] { EXPECT_EQ(store->documents().size(), 1u) << "nothing committed yet"; });
    batch.commit();
    on_other_thread([&] {
      EXPECT_TRUE(store->document_by_path("/d/a.txt"));
      EXPECT_TRUE(store->document_by_path("/d/b.txt"));
      EXPECT_TRUE(store->document_by_path("/d/c.txt")) << "the new version failed, the old stays";
      expect_invariants(*store);
    });
    // A write after commit() on the same batch object is committed when the batch goes out of
    // scope.
    store->upsert_document(make_doc("/d/e.txt", "/d", {"epsilon"}));
  }  // the end of the batch commits the rest
  EXPECT_TRUE(sqlite3_get_autocommit(StoreTestAccess::connection(*store)));
  on_other_thread([&] { EXPECT_TRUE(store->document_by_path("/d/e.txt")); });
  // Expected vocabulary: a and b give alpha, beta and words 2; c keeps "old c"; f contributes
  // nothing; e adds epsilon.
  EXPECT_EQ(vocab(*store),
            (std::map<std::string, std::int64_t>{
                {"alpha", 1}, {"beta", 1}, {"words", 2}, {"epsilon", 1}, {"old", 1}, {"c", 1}}));
  expect_invariants(*store);
  // The passage total still equals the passage count, so the totals written by failed writes were
  // undone with them.
  EXPECT_EQ(scalar(*store, "SELECT passages FROM chunk_totals"),
            scalar(*store, "SELECT COUNT(*) FROM chunks"));
  EXPECT_EQ(scalar(*store, "PRAGMA foreign_keys"), 1) << "checked again once the batch ends";
}

// Another thread's write during a batch waits for the batch to yield, not for
// the batch's whole budget, and never deadlocks with it.
TEST_F(StoreTest, WriteBatchYieldsToAnotherThreadsWrite) {
  // The batch's transaction blocks the writer thread's write until the batch yields.
  Store::WriteBatch batch(*store, std::chrono::hours(1));
  store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha"}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    store->add_folder("/elsewhere");
    done = true;
  });
  // The main thread keeps yielding until the other write has gone in, which shows that waiting for
  // the writer does not deadlock.
  while (!done) {
    batch.yield_to_writers();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  store->upsert_document(make_doc("/d/b.txt", "/d", {"beta"}));
  batch.commit();
  on_other_thread([&] {
    // The folder written during the yield and both documents are visible after the commit.
    EXPECT_EQ(store->folders().size(), 1u);
    EXPECT_EQ(store->documents().size(), 2u);
  });
}

// A batch on an empty library drops the postings' term index and builds it
// again at its end; a deletion meanwhile leaves it deferred. Opening the library
// meanwhile leaves it to the live scan; opening it after a crash builds it.
TEST_F(StoreTest, AFirstBatchBuildsThePostingsIndexesAtItsEnd) {
  // Lists the names of the postings table's indexes, so "" means the term index is dropped.
  const std::string indexes =
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
      "WHERE tbl_name = 'postings' AND type = 'index' ORDER BY name)";
  const std::string all = "postings_term";
  {
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    // This is true only for an empty library; the second block gets false once passages exist.
    ASSERT_TRUE(batch.defer_indexes());
    EXPECT_EQ(text_scalar(*store, indexes), "");
    store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha words", "more words"}));
    store->upsert_document(make_doc("/d/b.txt", "/d", {"beta words"}));
    batch.commit();
    // Postings written while deferred: 2 + 2 + 2 = 6.
    EXPECT_EQ(batch.deferred_postings(), 6);
    // Without the index, another connection still finds all three passages that contain "words".
    on_other_thread([&] { EXPECT_EQ(store->postings_for("words").size(), 3u); });
    {
      // A Store opened while the batch lives leaves the index missing.
      Store opened(db);
      EXPECT_EQ(text_scalar(opened, indexes), "");
    }
    // The files as a crash leaves them, without the scan's lock.
    const auto crashed = dir / "crashed.sqlite3";
    // The files are copied while the batch still exists, so the copy has no running scan. Opening
    // it must then build the index.
    std::filesystem::copy_file(db, crashed);
    std::filesystem::copy_file(db.string() + "-wal", crashed.string() + "-wal");
    Store reopened(crashed);
    EXPECT_EQ(text_scalar(reopened, indexes), all);
    EXPECT_EQ(reopened.postings_with_lengths("words").size(), 3u);
  }
  {
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    // The library now holds passages, so the batch does not defer.
    EXPECT_FALSE(batch.defer_indexes()) << "the library holds passages";
  }
  // Raw deletes empty the library again, so a new batch may defer.
  exec(*store, "DELETE FROM postings; DELETE FROM vocab; DELETE FROM chunks; DELETE FROM documents");
  {
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    ASSERT_TRUE(batch.defer_indexes());
    store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha words"}));
    store->upsert_document(make_doc("/d/b.txt", "/d", {"beta words"}));
    store->delete_document(store->document_by_path("/d/a.txt")->id);
    EXPECT_EQ(text_scalar(*store, indexes), "") << "still deferred after the deletion";
    // 4 counts the postings written, including those of the document just deleted.
    EXPECT_EQ(batch.deferred_postings(), 4);
    // Only b.txt's passage still carries "words".
    EXPECT_EQ(store->postings_for("words").size(), 1u);
    store->upsert_document(make_doc("/d/c.txt", "/d", {"gamma words"}));
  }
  // Ending the batch without calling commit() still commits and builds the index.
  EXPECT_EQ(text_scalar(*store, indexes), all);
  // 4 rows remain: beta and words from b, gamma and words from c.
  EXPECT_EQ(scalar(*store, "SELECT count(*) FROM postings WHERE chunk_id > 0"), 4);
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{
                               {"beta", 1}, {"gamma", 1}, {"words", 2}}));
  expect_invariants(*store);
}

// A batch stores the same rows, in the same order, whether a document's terms
// come worked out beforehand or not, and ignores terms that do not describe the
// document's postings (stale, from other postings, or postings not one pair
// per passage in order).
TEST_F(StoreTest, WorkedOutTermsStoreTheSameRows) {
  std::vector<std::vector<std::string>> texts = {
      {"alpha beta beta", "beta gamma", "caf\xC3\xA9 alpha"},
      {"", "gamma delta", "delta delta delta"},
      {"beta \xE2\x82\xAC", "alpha"},
      {},
      {"omega alpha", "psi"},
  };
  // Enough terms, repeated across passages, to outgrow the first hash tables
  // that count a passage's tokens and gather a document's terms.
  std::vector<std::string> many(3);
  // i * 7 % 250 for i from 0 to 599: 7 and 250 share no factor, so the first 250 values hit every
  // residue, giving 250 distinct terms spread across three passages.
  for (int i = 0; i < 600; ++i) many[i % 3] += "term" + std::to_string(i * 7 % 250) + " ";
  texts.push_back(many);
  // Both stores are filled alike. worked_out attaches DocumentTerms computed from each document's
  // postings.
  const auto fill = [&](Store& s, bool worked_out) {
    Store::WriteBatch batch(s, std::chrono::hours(1));
    ASSERT_TRUE(batch.defer_indexes());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      DocumentInput d = make_doc("/d/" + std::to_string(i), "/d", texts[i]);
      if (worked_out) d.terms = DocumentTerms::of(d.postings, d.chunks.size());
      s.upsert_document(d);
    }
    DocumentInput stale = make_doc("/d/stale", "/d", {"one two", "two three"});
    DocumentInput other = make_doc("/d/other", "/d", {"one", "four five six"});
    DocumentInput unordered = make_doc("/d/unordered", "/d", {"seven", "eight nine"});
    if (worked_out) {
      stale.terms = DocumentTerms::of(stale.postings, stale.chunks.size());
      // The terms are computed first and the postings then gain "ten", so the rows must follow the
      // postings: "ten" ends up with df 1.
      stale.postings[1].second = count_terms("two three ten");
      // Terms computed from a different document, which must not affect what other's postings
      // store.
      other.terms = DocumentTerms::of(make_doc("", "", {"x y", "z"}).postings, 2);
      // Swapped postings are out of passage order, and DocumentTerms::of gives no terms for them.
      std::swap(unordered.postings[0], unordered.postings[1]);
      EXPECT_TRUE(DocumentTerms::of(unordered.postings, 2).terms.empty());
      unordered.terms = DocumentTerms::of(make_doc("", "", {"a", "b c"}).postings, 2);
    } else {
      stale.postings[1].second = count_terms("two three ten");
      std::swap(unordered.postings[0], unordered.postings[1]);
    }
    s.upsert_document(stale);
    s.upsert_document(other);
    s.upsert_document(unordered);
  };
  Store plain(dir / "plain.sqlite3");
  fill(plain, false);
  fill(*store, true);
  // Ids and rowids are compared as well, so both paths must insert in the same order and not
  // merely store the same sets.
  for (const char* sql : {"SELECT term, chunk_id, tf FROM postings ORDER BY chunk_id, term",
                          "SELECT rowid, term, df FROM vocab ORDER BY rowid",
                          "SELECT id, doc_id, ordinal, length, text FROM chunks ORDER BY id"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rows(*store, sql), rows(plain, sql));
  }
  EXPECT_EQ(vocab(*store).at("delta"), 2);
  EXPECT_EQ(vocab(*store).at("ten"), 1);
  EXPECT_EQ(vocab(*store).at("nine"), 1);
  const auto words = vocab(*store);
  EXPECT_EQ(std::count_if(words.begin(), words.end(),
                          [](const auto& w) { return w.first.starts_with("term"); }),
            250);
  expect_invariants(*store);
}

// While a first batch leaves the term index out, the ranking reads find every
// term's postings in the table, the same rows in the same order as through the
// index afterwards: terms first, last and in between, written in many commits
// or one, absent ones, on another connection as in another process.
TEST_F(StoreTest, SearchesDuringAFirstBatchReadTheSameRowsWithoutTheIndex) {
  using Read = std::vector<std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>>;
  // The words include multibyte ones. The probes add absent terms that sort before, between and
  // after them.
  const std::vector<std::string> words = {"a", "b", "caf\xC3\xA9", "m", "mm", "z", "\xE2\x82\xAC"};
  std::vector<std::string> probes = words;
  probes.insert(probes.end(), {"", "0", "c", "zz", "\xF0\x9F\x98\x80"});
  std::mt19937 rng(11);
  std::vector<std::int64_t> some_passages;  // every third id, and ids of no passage
  // -2, 1, 4 and so on to 199: every third id, including ones that no passage has.
  for (std::int64_t id = -2; id < 200; id += 3) some_passages.push_back(id);
  // term -> (with lengths, in passage order, in some passages)
  using Reads = std::map<std::string, std::array<Read, 3>>;
  const auto read_all = [&](Store& s) {
    Reads out;
    for (const auto& term : probes) {
      // Three reads per term: joined with lengths, visited in passage order, and restricted to
      // some_passages.
      auto& [joined, visited, looked_up] = out[term];
      for (const auto& p : s.postings_with_lengths(term)) joined.emplace_back(p.chunk_id, p.tf, p.length);
      s.postings_in_passage_order(term, [&](std::int64_t id, std::int64_t tf) {
        visited.emplace_back(id, tf, std::nullopt);
      });
      s.postings_in_passages(term, some_passages, [&](std::int64_t id, std::int64_t tf) {
        looked_up.emplace_back(id, tf, std::nullopt);
      });
    }
    return out;
  };
  Reads during;
  {
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    ASSERT_TRUE(batch.defer_indexes());
    for (int d = 0; d < 40; ++d) {
      // 1 to 4 passages of 0 to 5 words each, so some passages are empty.
      std::vector<std::string> texts(1 + rng() % 4);
      for (auto& t : texts) {
        for (int w = 0, n = static_cast<int>(rng() % 6); w < n; ++w) t += words[rng() % words.size()] + " ";
      }
      // The first document is the only one with "only" and "once", which gives terms with exactly
      // one posting.
      if (d == 0) texts = {"only once"};
      store->upsert_document(make_doc("/d/" + std::to_string(d), "/d", texts));
      // Commits after documents 5, 11, 17, 23, 29 and 35, then once more at the end.
      if (d % 6 == 5) batch.commit();  // written in several commits
    }
    batch.commit();
    // The index is still absent after all these commits.
    ASSERT_EQ(
        text_scalar(*store, "SELECT count(*) FROM sqlite_master WHERE name = 'postings_term'"),
        "0");
    probes.insert(probes.end(), {"once", "only"});
    on_other_thread([&] { during = read_all(*store); });
    // The second Store is opened while the deferring batch lives.
    Store other(db);  // as another process, which leaves the indexes to the scan
    EXPECT_EQ(read_all(other), during);
    EXPECT_EQ(scalar(other, "SELECT count(*) FROM sqlite_master WHERE name = 'postings_term'"), 0);
  }
  const auto after = read_all(*store);
  // The same rows in the same order after the batch's end has built the index.
  EXPECT_EQ(during, after);
  EXPECT_EQ(after.at("only")[0].size(), 1u);
  EXPECT_GT(after.at("m")[0].size(), 10u);
  EXPECT_GT(after.at("m")[2].size(), 3u);
  // The restricted read found some rows for "m" but fewer than the full read, so the filter did
  // real work.
  EXPECT_LT(after.at("m")[2].size(), after.at("m")[0].size());
  EXPECT_EQ(after.at("zz")[0].size(), 0u);
  expect_invariants(*store);
}

// Postings written outside the batch that defers the index: another thread's
// write, and a write by a connection opened before the index was dropped (as
// another process's), build it first.
TEST_F(StoreTest, WritesBesideADeferringBatchBuildTheIndexesFirst) {
  const std::string term_index = "SELECT count(*) FROM sqlite_master WHERE name = 'postings_term'";
  // Both cases run on the same store; each pass first empties the library so that the batch can
  // defer.
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "another process" : "another thread");
    exec(*store, "DELETE FROM postings; DELETE FROM vocab; DELETE FROM chunks; DELETE FROM documents");
    // This Store is opened before the batch drops the index.
    auto early = std::make_unique<Store>(db);
    Store::WriteBatch batch(*store, std::chrono::hours(1));
    ASSERT_TRUE(batch.defer_indexes());
    store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha words"}));
    batch.commit();
    if (other_process) {
      early->upsert_document(make_doc("/d/b.txt", "/d", {"beta words"}));
    } else {
      on_other_thread([&] { store->upsert_document(make_doc("/d/b.txt", "/d", {"beta words"})); });
    }
    // The write beside the batch rebuilt the term index before adding its postings.
    EXPECT_EQ(scalar(*store, term_index), 1);
    store->upsert_document(make_doc("/d/c.txt", "/d", {"gamma words"}));
    // The batch is ended explicitly with finish().
    batch.finish();
    // The three "words" postings come from the batch, the other writer and the write after it.
    EXPECT_EQ(store->postings_with_lengths("words").size(), 3u);
    expect_invariants(*store);
  }
}

// The invariants after a long random mix of writes, checked against a plain
// in-memory model of what should be stored.
TEST_F(StoreTest, RandomWritesKeepTheInvariants) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "caf\xC3\xA9", "h"};
  struct ModelDoc {
    std::string folder;
    std::vector<std::string> texts;
  };
  std::map<std::string, ModelDoc> model;  // path -> passages
  auto random_text = [&] {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < n; ++i) t += (i ? " " : "") + words[rng() % words.size()];
    return t;
  };
  for (int step = 0; step < 150; ++step) {
    // Operations: 0–5 upsert, 6–7 delete, 8 remove a folder, 9 store vectors.
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    const std::string folder = "/f" + std::to_string(rng() % 3);
    // 3 folders × 8 names give at most 24 paths. The same name in different folders is a different
    // document.
    const std::string path = folder + "/doc" + std::to_string(rng() % 8);
    if (op < 6) {
      std::vector<std::string> texts(std::uniform_int_distribution<int>(0, 4)(rng));
      for (auto& t : texts) t = random_text();
      store->upsert_document(make_doc(path, folder, texts));
      // The model drops the old entry for the path before storing the new one, as the upsert does.
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->first == path) {
          model.erase(it);
          break;
        }
      }
      // Vectors are not modelled, but expect_invariants at the end checks them against the
      // passages.
      model[path] = {folder, texts};
    } else if (op < 8) {
      if (const auto row = store->document_by_path(path)) store->delete_document(row->id);
      model.erase(path);
    } else if (op == 8) {
      std::int64_t expected = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (it->second.folder == folder) {
          it = model.erase(it);
          ++expected;
        } else {
          ++it;
        }
      }
      // The folder's document count in the model must equal what remove_folder reports.
      EXPECT_EQ(store->remove_folder(folder), expected);
    } else {
      // At most 3 vectors per step, always for passages that exist at that moment.
      const auto unembedded = store->unembedded_chunk_ids("m", 3);
      std::vector<std::pair<std::int64_t, std::vector<double>>> rows;
      for (const auto id : unembedded) rows.push_back({id, {0.5}});
      store->store_embeddings("m", rows);
    }

    std::map<std::string, std::int64_t> expected_vocab;
    std::int64_t passages = 0;
    for (const auto& [p, d] : model) {
      for (const auto& t : d.texts) {
        ++passages;
        // count_terms yields each term once per passage, so the model's df counts passages.
        for (const auto& [term, n] : count_terms(t)) ++expected_vocab[std::string(term)];
      }
    }
    // ASSERT stops at the first step where store and model differ, and names that step.
    ASSERT_EQ(vocab(*store), expected_vocab) << "step " << step;
    ASSERT_EQ(store->corpus_stats().first, passages) << "step " << step;
    ASSERT_EQ(store->documents().size(), model.size());
    for (const auto& [p, d] : model) {
      const auto row = store->document_by_path(p);
      ASSERT_TRUE(row) << p;
      EXPECT_EQ(row->chunk_count, static_cast<std::int64_t>(d.texts.size()));
      EXPECT_EQ(row->folder, d.folder);
    }
  }
  expect_invariants(*store);
}

TEST_F(StoreTest, VacuumKeepsEverything) {
  store->upsert_document(make_doc("/d/a.txt", "/d", {"alpha beta"}));
  const auto b = store->upsert_document(make_doc("/d/b.txt", "/d", {"gamma"}));
  // The deletion leaves free pages for vacuum to reclaim; the remaining rows must come through
  // intact.
  store->delete_document(b);
  store->vacuum();
  EXPECT_EQ(vocab(*store), (std::map<std::string, std::int64_t>{{"alpha", 1}, {"beta", 1}}));
  expect_invariants(*store);
}

}  // namespace
}  // namespace tarnwick::core

namespace tarnwick::core {
namespace {

// The ranking path's reads are served by the covering indexes.
TEST(StoreReadIndexTest, RankingReadsUseCoveringIndexes) {
  testing::TempDir dir;
  Store store(dir / "library.sqlite3");
  // Collects column 3 (the detail text) of every plan row into one string.
  const auto plan = [&](const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(StoreTestAccess::connection(store),
                                 ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr),
              SQLITE_OK);
    std::string detail;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      detail += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    }
    sqlite3_finalize(stmt);
    return detail;
  };
  // Count and average come from an index alone, without reading table rows.
  EXPECT_NE(plan("SELECT COUNT(*) AS n, AVG(length) AS avg FROM chunks").find("COVERING INDEX"),
            std::string::npos);
  // A term lookup reads chunk_id and tf from the postings_term index alone.
  EXPECT_NE(plan("SELECT chunk_id, tf FROM postings WHERE term = 'x'")
                .find("COVERING INDEX postings_term"),
            std::string::npos);
  // Removing spent vocabulary rows after a deletion does not scan the vocabulary.
  EXPECT_NE(plan("DELETE FROM vocab WHERE df <= 0").find("USING INDEX vocab_spent"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::core
