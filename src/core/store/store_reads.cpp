// The store's reads for the ranking path, passage embeddings with their packed
// vector format, and the summary counts.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>

#include "core/store/length_blocks.h"
#include "core/store/store.h"
#include "core/store/store_sqlite.h"
#include "core/store/write_batch.h"

namespace tarnwick::core {

using store_detail::Connection;
using store_detail::placeholders;
using store_detail::Stmt;

namespace {

// Lookups by a list of passage ids run one statement per slice of at most this
// many ids, well under SQLite's limit on host parameters.
constexpr std::size_t kBatch = 900;

// Consecutive slices of at most kBatch ids, in the order given; none for an
// empty list.
std::vector<std::span<const std::int64_t>> id_slices(const std::vector<std::int64_t>& ids) {
  std::vector<std::span<const std::int64_t>> out;
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    out.emplace_back(ids.data() + i, std::min(kBatch, ids.size() - i));
  }
  return out;
}

void put_float(std::string& out, float f) {
  auto bits = std::bit_cast<std::uint32_t>(f);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
}

// An average of exactly 0 (or none) is taken as 1, so that lengths divided by it
// stay finite.
std::pair<std::int64_t, double> passage_stats(std::int64_t passages, double average) {
  return {passages, average == 0.0 ? 1.0 : average};
}

}  // namespace

std::string pack_vector(const std::vector<double>& values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (const double v : values) put_float(out, static_cast<float>(v));
  return out;
}

std::string pack_vector(const std::vector<float>& values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (const float v : values) put_float(out, v);
  return out;
}

std::vector<float> unpack_vector(std::string_view blob) {
  if (blob.size() % 4 != 0) {
    throw Error(ErrorKind::kDatabaseError, "damaged vector: " + std::to_string(blob.size()) +
                                               " bytes is not a whole number of 4-byte values");
  }
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i * 4 + k])) << (8 * k);
    }
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> Summary::items() const {
  return {{"documents", documents},
          {"bytes", bytes},
          {"skipped", skipped},
          {"passages", passages},
          {"folders", folders}};
}

// --- Index reads ------------------------------------------------------------

Store::ReadTransaction::ReadTransaction(Store& store) {
  Connection& c = store.connection();
  if (!sqlite3_get_autocommit(c.db)) return;
  c.exec("BEGIN");
  conn_ = &c;
}

Store::ReadTransaction::~ReadTransaction() {
  if (!conn_) return;
  if (sqlite3_exec(conn_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) conn_->rollback();
}

std::pair<std::int64_t, double> Store::corpus_stats() {
  // Counting every passage took 17-21 ms at 100,000 passages, several times
  // what the rest of a query costs; the triggers keep the two sums instead.
  Stmt totals(connection(), "SELECT passages, length FROM chunk_totals WHERE id = 0");
  if (!totals.step()) return count_passages();
  // The same figures as counting: AVG sums whole numbers exactly in a double.
  const std::int64_t n = totals.i64(0);
  return passage_stats(n,
                       n > 0 ? static_cast<double>(totals.i64(1)) / static_cast<double>(n) : 0.0);
}

std::pair<std::int64_t, double> Store::count_passages() {
  Stmt s(connection(), "SELECT COUNT(*) AS n, AVG(length) AS avg FROM chunks");
  if (!s.step()) return {0, 1.0};
  return passage_stats(s.is_null(0) ? 0 : s.i64(0), s.is_null(1) ? 0.0 : s.f64(1));
}

std::vector<std::pair<std::string, std::int64_t>> Store::document_frequencies(
    const std::vector<std::string>& terms) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  // In slices: a query may hold more distinct terms than one statement takes.
  for (std::size_t at = 0; at < terms.size(); at += kBatch) {
    const std::size_t count = std::min(kBatch, terms.size() - at);
    Stmt s(connection(), "SELECT term, df FROM vocab WHERE term IN (" + placeholders(count) + ")");
    for (std::size_t i = 0; i < count; ++i) s.bind(static_cast<int>(i + 1), terms[at + i]);
    while (s.step()) out.emplace_back(s.text(0), s.i64(1));
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Store::postings_for(const std::string& term) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  Stmt s(connection(), "SELECT chunk_id, tf FROM postings WHERE term = ?");
  s.bind(1, term);
  while (s.step()) out.emplace_back(s.i64(0), s.i64(1));
  return out;
}

namespace {

// Every posting of `term` as (passage, tf) in passage order, read without the
// term index while a first scan leaves it out: the whole table, in its own
// order, which is passage order.
std::vector<std::pair<std::int64_t, std::int64_t>> postings_without_term_index(
    Connection& c, const std::string& term) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  Stmt s(c, "SELECT chunk_id, tf FROM postings WHERE term = ?");
  s.bind(1, term);
  while (s.step()) out.emplace_back(s.i64(0), s.i64(1));
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<Store::PostingWithLength> Store::postings_with_lengths(const std::string& term) {
  // The postings come from the same index, in the same order, as those of
  // postings_for; each passage's length is one step away in chunks_id_length.
  std::vector<PostingWithLength> out;
  if (!store_detail::schema_has(connection(), "index", store_detail::kTermIndex)) {
    const auto postings = postings_without_term_index(connection(), term);
    std::vector<std::int64_t> ids;
    ids.reserve(postings.size());
    for (const auto& posting : postings) ids.push_back(posting.first);
    const auto lengths = chunk_lengths(ids);
    for (const auto& [chunk_id, tf] : postings) {
      const auto it = lengths.find(chunk_id);
      out.push_back({chunk_id, tf, it == lengths.end() ? std::nullopt : std::optional(it->second)});
    }
    return out;
  }
  Stmt s(connection(),
         "SELECT p.chunk_id, p.tf, c.length FROM postings AS p INDEXED BY postings_term "
         "LEFT JOIN chunks AS c INDEXED BY chunks_id_length ON c.id = p.chunk_id "
         "WHERE p.term = ?");
  s.bind(1, term);
  while (s.step()) {
    out.push_back(
        {s.i64(0), s.i64(1), s.is_null(2) ? std::nullopt : std::optional<std::int64_t>(s.i64(2))});
  }
  return out;
}

void Store::postings_in_passage_order(
    const std::string& term, const std::function<void(std::int64_t, std::int64_t)>& visit) {
  if (!store_detail::schema_has(connection(), "index", store_detail::kTermIndex)) {
    for (const auto& [chunk_id, tf] : postings_without_term_index(connection(), term))
      visit(chunk_id, tf);
    return;
  }
  Stmt s(connection(), "SELECT chunk_id, tf FROM postings INDEXED BY postings_term WHERE term = ?");
  s.bind(1, term);
  while (s.step()) visit(s.i64(0), s.i64(1));
}

void Store::postings_in_passages(const std::string& term,
                                 const std::vector<std::int64_t>& chunk_ids,
                                 const std::function<void(std::int64_t, std::int64_t)>& visit) {
  if (chunk_ids.empty()) return;
  if (!store_detail::schema_has(connection(), "index", store_detail::kTermIndex)) {
    for (const auto& [chunk_id, tf] : postings_without_term_index(connection(), term)) {
      if (std::binary_search(chunk_ids.begin(), chunk_ids.end(), chunk_id)) visit(chunk_id, tf);
    }
    return;
  }
  // Through the term index, where one term's postings lie together in a few
  // pages: by the table's own key each lookup costs a third fewer
  // instructions but reads a page of its own (700 page reads instead of 190
  // for a query of two words, which costs more than it saves).
  Stmt s(connection(),
         "SELECT tf FROM postings INDEXED BY postings_term WHERE chunk_id = ? AND term = ?");
  s.bind(2, term);
  for (const std::int64_t id : chunk_ids) {
    s.bind(1, id);
    while (s.step()) visit(id, s.i64(0));
    s.reset();
  }
}

const std::vector<std::int32_t>* Store::passage_lengths(std::int64_t lookups) {
  Connection& c = connection();
  // The version is read before the lengths: a commit in between makes the
  // next call read them again rather than keep stale ones.
  std::int64_t version = 0;
  {
    Stmt v(c, "PRAGMA data_version");
    if (v.step()) version = v.i64(0);
  }
  const std::int64_t own = sqlite3_total_changes64(c.db);
  if (c.lengths && c.lengths->data_version == version && c.lengths->own_changes == own) {
    return &c.lengths->by_id;
  }
  c.lengths.reset();
  c.length_lookups += lookups;
  const std::int64_t passages = corpus_stats().first;
  // Reading a block of lengths costs about what four lookups do; a table read
  // from the blocks is kept like one read from the index.
  if (c.length_lookups >= 4 * (passages / store_detail::kLengthBlockIds + 1)) {
    if (auto by_id = store_detail::lengths_from_blocks(c)) {
      c.length_lookups = 0;
      c.lengths = Connection::Lengths{version, own, std::move(*by_id)};
      return &c.lengths->by_id;
    }
  }
  if (c.length_lookups < passages / 4) return nullptr;
  c.length_lookups = 0;
  std::vector<std::int32_t> by_id;
  Stmt s(c, "SELECT id, length FROM chunks INDEXED BY chunks_id_length");
  std::int64_t rows = 0;
  while (s.step()) {
    const std::int64_t id = s.i64(0);
    const std::int64_t length = s.i64(1);
    ++rows;
    // Ids far apart (or lengths no table entry can hold) are left to lookups.
    if (id < 0 || id > 4 * rows + 1'000'000 || length < 0 ||
        length > std::numeric_limits<std::int32_t>::max()) {
      return nullptr;
    }
    if (static_cast<std::size_t>(id) >= by_id.size())
      by_id.resize(static_cast<std::size_t>(id) + 1, -1);
    by_id[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(length);
  }
  by_id.shrink_to_fit();
  c.lengths = Connection::Lengths{version, own, std::move(by_id)};
  return &c.lengths->by_id;
}

std::unordered_map<std::int64_t, std::int64_t> Store::chunk_lengths(
    const std::vector<std::int64_t>& chunk_ids) {
  std::unordered_map<std::int64_t, std::int64_t> out;
  for (const auto batch : id_slices(chunk_ids)) {
    Stmt s(connection(), "SELECT id, length FROM chunks INDEXED BY chunks_id_length WHERE id IN (" +
                             placeholders(batch.size()) + ")");
    for (std::size_t i = 0; i < batch.size(); ++i) s.bind(static_cast<int>(i + 1), batch[i]);
    while (s.step()) out.emplace(s.i64(0), s.i64(1));
  }
  return out;
}

std::unordered_map<std::int64_t, ChunkRow> Store::chunks(
    const std::vector<std::int64_t>& chunk_ids) {
  std::unordered_map<std::int64_t, ChunkRow> out;
  for (const auto batch : id_slices(chunk_ids)) {
    Stmt s(connection(), "SELECT " + std::string(store_detail::kChunkFields) +
                             " FROM chunks WHERE id IN (" + placeholders(batch.size()) + ")");
    for (std::size_t i = 0; i < batch.size(); ++i) s.bind(static_cast<int>(i + 1), batch[i]);
    while (s.step()) {
      ChunkRow row = store_detail::read_chunk(s);
      const std::int64_t id = row.id;
      out.emplace(id, std::move(row));
    }
  }
  return out;
}

std::vector<ChunkRow> Store::chunks_of_document(std::int64_t doc_id) {
  std::vector<ChunkRow> out;
  static const std::string sql = "SELECT " + std::string(store_detail::kChunkFields) +
                                 " FROM chunks WHERE doc_id = ? ORDER BY ordinal";
  Stmt s(connection(), sql);
  s.bind(1, doc_id);
  while (s.step()) out.push_back(store_detail::read_chunk(s));
  return out;
}

// --- Embeddings -------------------------------------------------------------

void Store::store_embeddings(
    const std::string& model,
    const std::vector<std::pair<std::int64_t, std::vector<double>>>& rows) {
  if (rows.empty()) return;
  writer_->run(connection(), [&](Connection& c) {
    Stmt s(c, "INSERT OR REPLACE INTO embeddings(chunk_id, model, dim, vec) VALUES (?,?,?,?)");
    for (const auto& [chunk_id, vec] : rows) {
      s.bind(1, chunk_id)
          .bind(2, model)
          .bind(3, static_cast<std::int64_t>(vec.size()))
          .bind_blob(4, pack_vector(vec))
          .run();
    }
  });
}

std::vector<std::pair<std::int64_t, std::vector<float>>> Store::embeddings_for(
    const std::vector<std::int64_t>& chunk_ids, const std::string& model) {
  std::vector<std::pair<std::int64_t, std::vector<float>>> out;
  for (const auto batch : id_slices(chunk_ids)) {
    Stmt s(connection(), "SELECT chunk_id, vec FROM embeddings WHERE model = ? AND chunk_id IN (" +
                             placeholders(batch.size()) + ")");
    s.bind(1, model);
    for (std::size_t i = 0; i < batch.size(); ++i) s.bind(static_cast<int>(i + 2), batch[i]);
    while (s.step()) out.emplace_back(s.i64(0), unpack_vector(s.blob(1)));
  }
  return out;
}

std::vector<std::int64_t> Store::unembedded_chunk_ids(const std::string& model,
                                                      std::int64_t limit) {
  std::vector<std::int64_t> out;
  Stmt s(connection(),
         "SELECT c.id FROM chunks c\n"
         "LEFT JOIN embeddings e ON e.chunk_id = c.id AND e.model = ?\n"
         "WHERE e.chunk_id IS NULL LIMIT ?");
  s.bind(1, model).bind(2, limit);
  while (s.step()) out.push_back(s.i64(0));
  return out;
}

std::int64_t Store::embedding_count(const std::string& model) {
  Stmt s(connection(), "SELECT COUNT(*) AS n FROM embeddings WHERE model = ?");
  s.bind(1, model);
  return s.step() && !s.is_null(0) ? s.i64(0) : 0;
}

void Store::clear_embeddings() {
  writer_->run(connection(), [](Connection& c) { Stmt(c, "DELETE FROM embeddings").run(); });
}

// --- Counts -----------------------------------------------------------------

Summary Store::summary() {
  Connection& c = connection();
  Summary out;
  {
    Stmt s(c,
           "SELECT COUNT(*) AS n, COALESCE(SUM(bytes),0) AS b FROM documents "
           "WHERE status = 'indexed'");
    if (s.step()) {
      out.documents = s.is_null(0) ? 0 : s.i64(0);
      out.bytes = s.is_null(1) ? 0 : s.i64(1);
    }
  }
  {
    Stmt s(c, "SELECT COUNT(*) AS n FROM documents WHERE status != 'indexed'");
    if (s.step() && !s.is_null(0)) out.skipped = s.i64(0);
  }
  {
    Stmt s(c, "SELECT COUNT(*) AS n FROM chunks");
    if (s.step() && !s.is_null(0)) out.passages = s.i64(0);
  }
  {
    Stmt s(c, "SELECT COUNT(*) AS n FROM folders");
    if (s.step() && !s.is_null(0)) out.folders = s.i64(0);
  }
  return out;
}

}  // namespace tarnwick::core
