// Folders and documents: registering and removing folders, reading document
// rows, and writing and deleting documents with their passages, postings and
// vocabulary counts. How writes are serialised and batched is write_batch.cpp.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/hash_slots.h"
#include "core/base/utf8.h"
#include "core/store/length_blocks.h"
#include "core/store/store.h"
#include "core/store/store_internal.h"
#include "core/store/store_sqlite.h"
#include "core/store/write_batch.h"

namespace tarnwick::core {

using store_detail::Connection;
using store_detail::PendingIndex;
using store_detail::Stmt;

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string select_documents(std::string_view rest) {
  return "SELECT " + std::string(store_detail::kDocumentFields) + " FROM documents " +
         std::string(rest);
}

}  // namespace

std::string DocumentRow::name() const {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- Folders ----------------------------------------------------------------

void Store::add_folder(const std::string& path, bool recursive) {
  writer_->run(connection(), [&](Connection& c) {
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
  const std::int64_t count = writer_->run(connection(), [&](Connection& c) {
    Stmt n(c, "SELECT count(*) FROM documents WHERE folder = ?");
    n.bind(1, path);
    const std::int64_t documents = n.step() ? n.i64(0) : 0;
    Stmt(c, "DELETE FROM folders WHERE path = ?").bind(1, path).run();
    return documents;
  });
  // While a first scan of this process leaves the postings indexes out, a
  // deletion would build them first, on the caller's thread (the interface
  // thread, for the window): that scan deletes the documents when it ends.
  if (!writer_->indexes_deferred()) delete_documents_where("folder = ?", path);
  return count;
}

std::int64_t Store::delete_unregistered_documents() {
  return delete_documents_where("folder NOT IN (SELECT path FROM folders)", std::nullopt);
}

std::int64_t Store::delete_documents_where(const char* condition,
                                           const std::optional<std::string>& value) {
  std::vector<std::int64_t> ids;
  {
    Stmt s(connection(), std::string("SELECT id FROM documents WHERE ") + condition);
    if (value) s.bind(1, *value);
    while (s.step()) ids.push_back(s.i64(0));
  }
  for (const std::int64_t id : ids) delete_document(id);
  return static_cast<std::int64_t>(ids.size());
}

std::vector<std::pair<std::string, bool>> Store::folders() {
  std::vector<std::pair<std::string, bool>> out;
  Stmt s(connection(), "SELECT path, recursive FROM folders ORDER BY path");
  while (s.step()) out.emplace_back(s.text(0), s.i64(1) != 0);
  return out;
}

// --- Document reads -----------------------------------------------------------

std::optional<DocumentRow> Store::document_by_path(const std::string& path) {
  static const std::string sql = select_documents("WHERE path = ?");
  Stmt s(connection(), sql);
  s.bind(1, path);
  if (!s.step()) return std::nullopt;
  return store_detail::read_document(s);
}

std::optional<DocumentRow> Store::document(std::int64_t doc_id) {
  static const std::string sql = select_documents("WHERE id = ?");
  Stmt s(connection(), sql);
  s.bind(1, doc_id);
  if (!s.step()) return std::nullopt;
  return store_detail::read_document(s);
}

std::vector<DocumentRow> Store::documents(const std::optional<std::string>& folder) {
  static const std::string in_folder = select_documents("WHERE folder = ? ORDER BY title");
  static const std::string all = select_documents("ORDER BY title");
  const bool filtered = folder && !folder->empty();
  Stmt s(connection(), filtered ? in_folder : all);
  if (filtered) s.bind(1, *folder);
  std::vector<DocumentRow> out;
  while (s.step()) out.push_back(store_detail::read_document(s));
  return out;
}

std::unordered_map<std::string, std::pair<double, std::int64_t>> Store::paths_in_folder(
    const std::string& folder) {
  std::unordered_map<std::string, std::pair<double, std::int64_t>> out;
  Stmt s(connection(), "SELECT path, mtime, bytes FROM documents WHERE folder = ?");
  s.bind(1, folder);
  while (s.step()) out.emplace(s.text(0), std::make_pair(s.f64(1), s.i64(2)));
  return out;
}

// --- Deletion -----------------------------------------------------------------

namespace {

// Lowers the document frequency of every term of the passages `chunk_ids` by
// the number of them that hold it, and drops terms no passage holds any more.
void decrement_df(Connection& c, const std::vector<std::int64_t>& chunk_ids) {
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

}  // namespace

void Store::delete_document(std::int64_t doc_id) {
  writer_->run(connection(), [&](Connection& c) { delete_document_rows(c, doc_id); });
}

void Store::delete_document_rows(Connection& c, std::int64_t doc_id) {
  // A passage's postings are found by the table's own key, so a first scan
  // that defers the term index keeps deferring it.
  std::vector<std::int64_t> ids;
  store_detail::PassageChange gone{{}, true};
  {
    Stmt s(c, "SELECT id, length FROM chunks WHERE doc_id = ?");
    s.bind(1, doc_id);
    while (s.step()) {
      ids.push_back(s.i64(0));
      gone.passages.emplace_back(s.i64(0), s.i64(1));
    }
  }
  if (!ids.empty()) {
    // Postings held back by a batch for these passages must be in the table
    // before they are counted and deleted.
    if (writer_->pending().may_hold_passages_up_to(*std::max_element(ids.begin(), ids.end()))) {
      writer_->flush(c);
    }
    decrement_df(c, ids);
    // Postings carry no foreign key, and embeddings go explicitly too, so
    // nothing depends on the cascades.
    Stmt postings(c, "DELETE FROM postings WHERE chunk_id = ?");
    for (const std::int64_t id : ids) postings.bind(1, id).run();
    Stmt embeddings(c, "DELETE FROM embeddings WHERE chunk_id = ?");
    for (const std::int64_t id : ids) embeddings.bind(1, id).run();
  }
  Stmt(c, "DELETE FROM chunks WHERE doc_id = ?").bind(1, doc_id).run();
  store_detail::record_passage_change(c, gone);
  Stmt(c, "DELETE FROM documents WHERE id = ?").bind(1, doc_id).run();
}

// --- A document's distinct terms ------------------------------------------------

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

// --- Writing a document -----------------------------------------------------------

namespace {

// The version of a document stored before: its id, when it was first added
// and its highest passage id (0 when it has none).
struct StoredVersion {
  std::int64_t id = 0;
  double added_at = 0.0;
  std::int64_t last_passage = 0;
};

std::optional<StoredVersion> stored_version(Connection& c, const std::string& path) {
  Stmt s(c,
         "SELECT id, added_at, (SELECT ifnull(max(id), 0) FROM chunks WHERE doc_id = documents.id) "
         "FROM documents WHERE path = ?");
  s.bind(1, path);
  if (!s.step()) return std::nullopt;
  return StoredVersion{s.i64(0), s.f64(1), s.i64(2)};
}

bool folder_registered(Connection& c, const std::string& folder) {
  return Stmt(c, "SELECT 1 FROM folders WHERE path = ?").bind(1, folder).step();
}

// Inserts the document's row (no passages counted yet); returns its id.
std::int64_t insert_document_row(Connection& c, const DocumentInput& args, double added_at,
                                 double now) {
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
      .bind(8, added_at)
      .bind(9, now)
      .bind(10, args.status)
      .bind(11, args.error)
      .run();
  return sqlite3_last_insert_rowid(c.db);
}

// Inserts the passages of document `doc_id` in order, with their lengths in
// the length blocks; returns their ids.
std::vector<std::int64_t> insert_passages(Connection& c, std::int64_t doc_id,
                                          const std::vector<Chunk>& chunks) {
  std::vector<std::int64_t> ids;
  ids.reserve(chunks.size());
  store_detail::PassageChange added;
  added.passages.reserve(chunks.size());
  Stmt insert(c,
              "INSERT OR FAIL INTO chunks(doc_id, ordinal, heading, page, length, text) "
              "VALUES (?, ?, ?, ?, ?, ?)");
  for (const Chunk& ch : chunks) {
    const auto length = static_cast<std::int64_t>(utf8::length(ch.text));
    insert.bind(1, doc_id)
        .bind(2, ch.ordinal)
        .bind(3, ch.heading)
        .bind(4, ch.page)
        .bind(5, length)
        .bind_kept(6, ch.text)
        .run();
    ids.push_back(sqlite3_last_insert_rowid(c.db));
    added.passages.emplace_back(ids.back(), length);
  }
  store_detail::record_passage_change(c, added);
  return ids;
}

using Postings = std::vector<std::pair<std::size_t, TermCounts>>;

// Each passage's term counts by passage index: when an index occurs twice the
// later pair wins, and indexes outside the passages are never looked up.
std::unordered_map<std::size_t, const TermCounts*> counts_by_passage(const Postings& postings) {
  std::unordered_map<std::size_t, const TermCounts*> out;
  for (const auto& [index, counts] : postings) out[index] = &counts;
  return out;
}

// Outside a batch: every posting goes straight into the table, and each
// distinct term raises its document frequency once.
void write_postings(Connection& c, const Postings& postings,
                    const std::vector<std::int64_t>& chunk_ids) {
  const auto by_index = counts_by_passage(postings);
  if (by_index.empty()) return;
  // Another process's first scan may be leaving the term index out.
  if (!store_detail::schema_has(c, "index", store_detail::kTermIndex)) {
    store_detail::build_postings_indexes(c);
  }
  std::unordered_map<std::string_view, std::int64_t> passages;  // keys point into `postings`
  Stmt posting(c, "INSERT INTO postings(term, chunk_id, tf) VALUES (?, ?, ?)");
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    const auto it = by_index.find(i);
    if (it == by_index.end()) continue;
    for (const auto& [term, tf] : *it->second) {
      ++passages[term];
      posting.bind(1, term).bind(2, chunk_ids[i]).bind(3, tf).run();
    }
  }
  if (passages.empty()) return;
  Stmt vocab(c,
             "INSERT INTO vocab(term, df) VALUES (?, ?) "
             "ON CONFLICT(term) DO UPDATE SET df = df + excluded.df");
  for (const auto& [term, n] : passages) vocab.bind(1, term).bind(2, n).run();
}

// In a batch, with the document's distinct terms worked out beforehand: each
// is looked up in the batch once, and no table of the document's own is built.
void hold_known_postings(PendingIndex& pending, const Postings& postings,
                         const DocumentTerms& known, const std::vector<std::int64_t>& chunk_ids) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(known.terms.size());
  for (const DocumentTerms::Term& t : known.terms) {
    numbers.push_back(pending.term(postings[t.pair].second.at(t.row).first, t.hash));
  }
  // The pairs name passages in order, each once (`describes` checked it).
  const std::uint32_t* of_row = known.of_row.data();
  for (const auto& [index, counts] : postings) {
    for (const auto& [term, tf] : counts) pending.hold(chunk_ids[index], numbers[*of_row++], tf);
  }
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    pending.count(known.terms[k].passages, numbers[k]);
  }
}

// In a batch, counting the document's distinct terms here: each is numbered
// in the batch when first met, and its document frequency is held back too,
// merged per term when the postings are written.
void hold_counted_postings(PendingIndex& pending, const Postings& postings,
                           const std::vector<std::int64_t>& chunk_ids) {
  const auto by_index = counts_by_passage(postings);
  struct TermUse {
    std::uint32_t number = 0;
    std::int64_t passages = 0;
  };
  std::unordered_map<std::string_view, TermUse> terms;  // keys point into `postings`
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    const auto it = by_index.find(i);
    if (it == by_index.end()) continue;
    for (const auto& [term, tf] : *it->second) {
      auto [use, fresh] = terms.try_emplace(term);
      ++use->second.passages;
      if (fresh) use->second.number = pending.term(term, term_hash(term));
      pending.hold(chunk_ids[i], use->second.number, tf);
    }
  }
  for (const auto& [term, use] : terms) pending.count(use.passages, use.number);
}

}  // namespace

std::int64_t Store::write_passages(Connection& c, std::int64_t doc_id,
                                   const std::vector<Chunk>& chunks, const Postings& postings,
                                   const DocumentTerms* terms) {
  const std::vector<std::int64_t> chunk_ids = insert_passages(c, doc_id, chunks);
  if (!writer_->in_batch()) {
    write_postings(c, postings, chunk_ids);
  } else if (terms && terms->describes(postings, chunks.size())) {
    hold_known_postings(writer_->pending(), postings, *terms, chunk_ids);
  } else {
    hold_counted_postings(writer_->pending(), postings, chunk_ids);
  }
  return static_cast<std::int64_t>(chunk_ids.size());
}

std::int64_t Store::upsert_document(const DocumentInput& args) {
  Connection& conn = connection();
  // Postings written one by one outside the batch that defers the indexes
  // would be in no run, so they wait for the indexes.
  if (!writer_->in_batch()) writer_->restore_indexes(conn);
  const std::optional<StoredVersion> old = stored_version(conn, args.path);
  // Undoing a failed write of this document must undo nothing of the other
  // documents of a batch: their held-back postings are written before the
  // write begins when it would write them itself, which a document in slices
  // does (each slice's postings are written as it comes) and so does the
  // removal of an old version whose postings are still held.
  if (writer_->in_batch() &&
      (args.more_passages ||
       (old && writer_->pending().may_hold_passages_up_to(old->last_passage)))) {
    writer_->flush(conn);
  }
  const double now = now_seconds();
  return writer_->run(conn, [&](Connection& c) -> std::int64_t {
    if (args.only_in_registered_folder && !folder_registered(c, args.folder)) return 0;
    if (old) delete_document_rows(c, old->id);
    const std::int64_t doc_id = insert_document_row(c, args, old ? old->added_at : now, now);
    std::int64_t passages = write_passages(c, doc_id, args.chunks, args.postings, &args.terms);
    if (args.more_passages) {
      args.more_passages([&](PassageSlice& slice) {
        passages += write_passages(c, doc_id, slice.chunks, slice.postings, nullptr);
        if (writer_->in_batch()) writer_->flush(c, true);
      });
    }
    Stmt(c, "UPDATE documents SET chunk_count = ? WHERE id = ?")
        .bind(1, passages)
        .bind(2, doc_id)
        .run();
    return doc_id;
  });
}

void Store::vacuum() {
  Connection& c = connection();
  if (writer_->in_batch()) writer_->commit(c);
  std::lock_guard<std::mutex> lock(writer_->write_lock());
  c.exec("VACUUM");
}

}  // namespace tarnwick::core
