// The store shared between threads and between processes: per-thread
// connections, reads during writes, and writers that wait for each other under
// WAL instead of failing with "database is locked".

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <latch>
#include <optional>
#include <thread>

#include "core/base/error.h"
#include "core/store/store.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tarnwick::core {
namespace {

using namespace test;
using tarnwick::testing::TempDir;

// Every passage holds "common", so "common"'s frequency equals the passage
// count in a consistent view.
DocumentInput numbered_doc(const std::string& folder, int n, int passages) {
  std::vector<std::string> texts;
  for (int p = 0; p < passages; ++p) {
    texts.push_back("common doc" + std::to_string(n) + " part" + std::to_string(p));
  }
  return make_doc(folder + "/doc" + std::to_string(n) + ".txt", folder, texts,
                  "Doc " + std::to_string(n));
}

TEST(StoreConcurrencyTest, QueriesRunWhileAnotherThreadUpserts) {
  TempDir dir;
  Store store(dir / "library.sqlite3");
  for (int n = 0; n < 10; ++n) store.upsert_document(numbered_doc("/f", n, 4));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.push_back(what);
  };

  auto reader = [&] {
    try {
      while (!done.load()) {
        store.corpus_stats();
        const auto dfs = store.document_frequencies({"common", "part1"});
        const auto posts = store.postings_for("common");
        std::vector<std::int64_t> ids;
        for (const auto& [id, tf] : posts) ids.push_back(id);
        store.chunk_lengths(ids);
        store.chunks(ids);
        store.summary();
        // One statement is one snapshot: a document is seen whole or not at all.
        if (scalar(store,
                   "SELECT COUNT(*) FROM documents d WHERE chunk_count != "
                   "(SELECT COUNT(*) FROM chunks c WHERE c.doc_id = d.id)") != 0) {
          fail("a partly written document was visible");
        }
        if (scalar(store,
                   "SELECT (SELECT df FROM vocab WHERE term = 'common') - "
                   "(SELECT COUNT(*) FROM postings WHERE term = 'common')") != 0) {
          fail("frequency and postings disagreed");
        }
        ++reads;
      }
    } catch (const std::exception& e) {
      fail(std::string("reader: ") + e.what());
    }
  };
  std::thread r1(reader), r2(reader);
  try {
    for (int round = 0; round < 60; ++round) {
      store.upsert_document(numbered_doc("/f", round % 10, 1 + round % 5));
      if (round % 7 == 0) {
        if (const auto row = store.document_by_path("/f/doc3.txt")) store.delete_document(row->id);
      }
    }
  } catch (const std::exception& e) {
    fail(std::string("writer: ") + e.what());
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(reads.load(), 0);
  expect_invariants(store);
}

TEST(StoreConcurrencyTest, TwoStoresOnOneFileBothWriteUnderWal) {
  TempDir dir;
  const auto path = dir / "library.sqlite3";
  std::latch start(2);
  auto writer = [&](const std::string& folder) -> std::string {
    std::optional<Store> opened;
    std::string failure;
    try {
      opened.emplace(path);
    } catch (const std::exception& e) {
      failure = std::string("opening: ") + e.what();
    }
    // Both open the new file at the same time; a failure must not leave the
    // other waiting here.
    start.arrive_and_wait();
    if (!opened) return failure;
    try {
      Store& store = *opened;
      store.add_folder(folder);
      for (int n = 0; n < 40; ++n) {
        const auto id = store.upsert_document(numbered_doc(folder, n % 25, 3));
        const auto ids = store.unembedded_chunk_ids("m", 5);
        std::vector<std::pair<std::int64_t, std::vector<double>>> rows;
        for (const auto c : ids) rows.push_back({c, {1.0, 2.0}});
        try {
          store.store_embeddings("m", rows);
        } catch (const Error& e) {
          // The other writer may delete a passage between the two calls; that
          // refusal is expected, a lock failure is not.
          if (std::string(e.what()).find("FOREIGN KEY") == std::string::npos) throw;
        }
        if (n % 9 == 0) store.delete_document(id);
      }
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  auto a = std::async(std::launch::async, writer, "/a");
  auto b = std::async(std::launch::async, writer, "/b");
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
  Store store(path);
  EXPECT_EQ(store.folders().size(), 2u);
  EXPECT_EQ(store.documents("/a").size(), store.documents("/b").size());
  expect_invariants(store);
}

TEST(StoreConcurrencyTest, SeveralProcessesWriteTheSameFile) {
  TempDir dir;
  const auto path = dir / "library.sqlite3";
  constexpr int kChildren = 2;
  constexpr int kDocs = 30;
  auto work = [&](const std::string& folder) {
    Store store(path);
    store.add_folder(folder);
    for (int n = 0; n < kDocs; ++n) store.upsert_document(numbered_doc(folder, n, 4));
    for (int n = 0; n < kDocs; n += 3) {
      store.upsert_document(numbered_doc(folder, n, 2));  // replace a third of them
    }
  };
  std::vector<pid_t> children;
  for (int k = 0; k < kChildren; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        work("/child" + std::to_string(k));
      } catch (const std::exception& e) {
        std::cerr << "child " << k << ": " << e.what() << "\n";
        status = 1;
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  std::string parent_error;
  try {
    work("/parent");
  } catch (const std::exception& e) {
    parent_error = e.what();
  }
  for (const pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed";
  }
  EXPECT_EQ(parent_error, "");
  Store store(path);
  EXPECT_EQ(store.folders().size(), kChildren + 1u);
  EXPECT_EQ(store.summary().documents, (kChildren + 1) * kDocs);
  EXPECT_EQ(store.document_frequencies({"common"}).at(0).second, store.corpus_stats().first);
  expect_invariants(store);
}

TEST(StoreConcurrencyTest, CloseAffectsOnlyTheCallingThread) {
  TempDir dir;
  Store store(dir / "library.sqlite3");
  store.add_folder("/x");
  exec(store, "CREATE TEMP TABLE scratch(x)");

  std::promise<void> opened, closed;
  std::thread other([&] {
    sqlite3* mine = StoreTestAccess::connection(store);
    EXPECT_EQ(store.folders().size(), 1u);
    opened.set_value();
    closed.get_future().wait();
    EXPECT_EQ(StoreTestAccess::connection(store), mine)
        << "another thread's close reached this connection";
    EXPECT_EQ(store.folders().size(), 1u);
  });
  opened.get_future().wait();
  store.close();
  store.close();  // closing twice is harmless
  closed.set_value();
  other.join();
  // The next use opens a fresh connection: the temporary table is gone.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
  EXPECT_EQ(store.folders().size(), 1u);
}

TEST(StoreConcurrencyTest, DestroyingAStoreClosesConnectionsOfLiveThreads) {
  TempDir dir;
  const auto path = dir / "library.sqlite3";
  auto store = std::make_unique<Store>(path);
  store->upsert_document(numbered_doc("/f", 1, 2));

  std::promise<void> opened, destroyed;
  std::thread other([&] {
    EXPECT_EQ(store->documents().size(), 1u);
    opened.set_value();
    destroyed.get_future().wait();
    // This thread goes on using other stores; its stale slot is dropped.
    Store again(dir / "second.sqlite3");
    again.add_folder("/y");
    EXPECT_EQ(again.folders().size(), 1u);
  });
  opened.get_future().wait();
  store.reset();
  // With every connection closed, SQLite checkpoints and removes the log.
  EXPECT_FALSE(std::filesystem::exists(dir / "library.sqlite3-wal"));
  destroyed.set_value();
  other.join();

  Store reopened(path);
  EXPECT_EQ(reopened.documents().size(), 1u);
}

// A Store destroyed after its thread's own bookkeeping is gone, as a static
// Store is at exit, finds its connections already closed.
TEST(StoreConcurrencyTest, StoreOutlivingItsThreadsBookkeeping) {
  TempDir dir;
  const auto path = dir / "library.sqlite3";
  std::thread([&] {
    thread_local std::unique_ptr<Store> held;  // destroyed after the thread's slots
    held = std::make_unique<Store>(path);
    held->add_folder("/kept");
  }).join();
  Store store(path);
  EXPECT_EQ(store.folders().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::core
