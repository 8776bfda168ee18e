#pragma once
// Helpers shared by the store tests: small documents built at test time, raw
// SQL probes on a Store's connection, and the index invariants.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/store/store_test_access.h"
#include "core/base/utf8.h"

namespace tarnwick::core::test {

// Term counts of a passage, split at spaces (the store never tokenizes; the
// tests only need some counts).
inline TermCounts count_terms(const std::string& text) {
  TermCounts out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) ++out[w];
  return out;
}

// A document whose passages are `texts`, with postings counted from them.
inline DocumentInput make_doc(const std::string& path, const std::string& folder,
                              const std::vector<std::string>& texts,
                              const std::string& title = "Title") {
  DocumentInput d{.path = path,
                  .folder = folder,
                  .title = title,
                  .ext = ".txt",
                  .size = 100,
                  .mtime = 1000.5,
                  .sha256 = "ab12"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    d.chunks.push_back(Chunk{texts[i], static_cast<int>(i), std::nullopt, std::nullopt});
    d.postings.emplace_back(i, count_terms(texts[i]));
  }
  return d;
}

// First column of the first row of `sql` as an integer (0 when no row).
inline std::int64_t scalar(Store& s, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(StoreTestAccess::connection(s), sql.c_str(), -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(StoreTestAccess::connection(s));
  std::int64_t v = 0;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

inline std::string text_scalar(Store& s, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(StoreTestAccess::connection(s), sql.c_str(), -1, &st, nullptr),
            SQLITE_OK);
  std::string v;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return v;
}

// Every row of `sql`, each as its columns' texts joined by "|" ("null" for NULL).
inline std::vector<std::string> rows(Store& s, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(StoreTestAccess::connection(s), sql.c_str(), -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* v = sqlite3_column_text(st, c);
      row += std::string(v ? reinterpret_cast<const char*>(v) : "null") + "|";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

// Every row of the index tables and the documents' own columns, one line per
// row, ids included (the timestamps left out).
inline std::vector<std::string> stored_rows(Store& s) {
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT id, path, folder, title, ext, bytes, mtime, sha256, chunk_count, status, error "
        "FROM documents ORDER BY id",
        "SELECT id, doc_id, ordinal, heading, page, length, text FROM chunks ORDER BY id",
        "SELECT term, chunk_id, tf FROM postings ORDER BY chunk_id, term",
        "SELECT term, df FROM vocab ORDER BY term", "SELECT passages, length FROM chunk_totals"}) {
    for (std::string& row : rows(s, sql)) out.push_back(std::move(row));
  }
  return out;
}

inline void exec(Store& s, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(StoreTestAccess::connection(s), sql.c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(StoreTestAccess::connection(s));
}

// The whole vocabulary as term -> df.
inline std::map<std::string, std::int64_t> vocab(Store& s) {
  std::map<std::string, std::int64_t> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(StoreTestAccess::connection(s), "SELECT term, df FROM vocab", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return out;
}

// The invariants every operation keeps.
inline void expect_invariants(Store& s) {
  EXPECT_EQ(scalar(s,
                   "SELECT COUNT(*) FROM vocab v WHERE df != "
                   "(SELECT COUNT(*) FROM postings p WHERE p.term = v.term)"),
            0)
      << "vocab.df differs from the postings count";
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM postings WHERE term NOT IN (SELECT term FROM vocab)"), 0)
      << "posting without a vocabulary row";
  EXPECT_EQ(scalar(s,
                   "SELECT COUNT(*) FROM documents d WHERE chunk_count != "
                   "(SELECT COUNT(*) FROM chunks c WHERE c.doc_id = d.id)"),
            0)
      << "chunk_count differs from the passages";
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM postings WHERE chunk_id NOT IN (SELECT id FROM chunks)"),
            0);
  EXPECT_EQ(
      scalar(s, "SELECT COUNT(*) FROM embeddings WHERE chunk_id NOT IN (SELECT id FROM chunks)"), 0);
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM chunks WHERE doc_id NOT IN (SELECT id FROM documents)"),
            0);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(StoreTestAccess::connection(s), "SELECT length, text FROM chunks", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                           sqlite3_column_bytes(st, 1));
    EXPECT_EQ(sqlite3_column_int64(st, 0), static_cast<std::int64_t>(utf8::length(text))) << text;
  }
  sqlite3_finalize(st);
}

// Records the statements the calling thread's connection runs, with their
// number of host parameters, while it lives.
class StatementLog {
 public:
  explicit StatementLog(Store& s) : db_(StoreTestAccess::connection(s)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_trace, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

  // Parameter counts of the statements whose text starts with `prefix`.
  std::vector<int> params_of(const std::string& prefix) const {
    std::vector<int> out;
    for (const auto& [sql, n] : entries_) {
      if (sql.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  static int on_trace(unsigned, void* ctx, void* p, void* x) {
    auto* self = static_cast<StatementLog*>(ctx);
    const char* sql = static_cast<const char*>(x);
    self->entries_.emplace_back(sql ? sql : "",
                                sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(p)));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::pair<std::string, int>> entries_;
};

}  // namespace tarnwick::core::test
