// The query side of Library: search, ask, status, skipped documents and the
// embedding pass. Nothing is cached between calls: every call picks the model
// services again from the current settings, so a server that starts or stops,
// or a changed setting, is noticed at the very next call.

#include <algorithm>

#include "core/library/library.h"

namespace tarnwick::core {

// Swapped under config_mutex_, so a reader that took the old source keeps it alive through its own
// shared pointer.
void Library::set_key_source(std::shared_ptr<const KeySource> keys) {
  std::lock_guard lock(config_mutex_);
  key_source_ = std::move(keys);
}

std::shared_ptr<const KeySource> Library::key_source() const {
  std::lock_guard lock(config_mutex_);
  return key_source_;
}

// Picked afresh from the settings map on every call, so a local server that starts or stops is
// seen at once.
std::optional<Embedder> Library::embedder() { return pick_embedder(*config()); }

// Each round asks the store for up to `batch` passage ids lacking a vector of this model. It
// embeds the texts still found for them and stores the pairs, until no id is left or cancel is
// set.
int Library::backfill_embeddings(const ProgressFn& progress, int batch) {
  const auto embed = embedder();
  if (!embed) return 0;
  const std::string model = embed->model();
  int done = 0;
  while (!cancel_.load()) {
    const auto ids = store_.unembedded_chunk_ids(model, batch);
    if (ids.empty()) break;
    const auto rows = store_.chunks(ids);
    std::vector<std::int64_t> kept;
    std::vector<std::string> texts;
    // Ids whose passage has vanished since the id query are dropped, and `kept` and `texts` stay
    // index-aligned.
    for (const auto id : ids) {
      if (const auto it = rows.find(id); it != rows.end()) {
        kept.push_back(id);
        texts.push_back(it->second.text);
      }
    }
    // Without this, ids that no longer resolve would be fetched again forever.
    if (kept.empty()) break;
    std::vector<Vector> vectors;
    try {
      vectors = embed->embed(texts);
    } catch (...) {
      break;  // model trouble ends the pass quietly; earlier batches stay stored
    }
    std::vector<std::pair<std::int64_t, std::vector<double>>> pairs;
    // Vectors are paired with ids by position; if the embedder returns fewer vectors than texts,
    // only that many pairs are stored.
    const std::size_t n = std::min(kept.size(), vectors.size());
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(kept[i], std::move(vectors[i]));
    store_.store_embeddings(model, pairs);
    done += static_cast<int>(kept.size());
    if (progress) {
      // `done` counts only this pass, while `total` is every stored passage. With 100 passages of
      // which 40 already had vectors, the last report reads 60/100.
      const std::int64_t total = store_.summary().passages;
      progress({.phase = ScanPhase::kEmbedding, .current = done, .total = total,
                .message = "Understanding passages (" + std::to_string(done) + "/" +
                           std::to_string(total) + ")"});
    }
  }
  return done;
}

std::vector<Hit> Library::search(const std::string& query, int limit) {
  const auto embed = embedder();
  // With no embedder, a null pointer and an empty model name are passed, so the search runs
  // without vectors.
  return core::search(store_, query, limit, embed ? &*embed : nullptr,
                      embed ? embed->model() : std::string());
}

std::vector<DocumentGroup> Library::search_grouped(const std::string& query, int limit) {
  return group_by_document(search(query, limit));
}

Answer Library::ask(const std::string& question, std::optional<std::int64_t> passages) {
  const auto settings = config();
  std::int64_t count = passages.value_or(0);
  if (count == 0) count = setting_int(*settings, "passages", 8);
  // Clamped to int range before narrowing, so 5000000000 becomes 2147483647 rather than wrapping.
  const auto hits = search(question, static_cast<int>(std::clamp<std::int64_t>(
                                         count, std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max())));
  auto [backend, name] = pick_answer_backend(*settings, key_source());
  const std::string length = setting_text(*settings, "answer_length", "Standard");
  // Without a backend, a null pointer and the name "extractive" are passed.
  return answer(question, hits, backend.get(), backend ? name : std::string("extractive"),
                length);
}

nlohmann::ordered_json Library::status() {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order: the store's summary keys come first, then the four below.
  for (const auto& [key, value] : store_.summary().items()) map[key] = value;
  const auto settings = config();
  auto [backend, name] = pick_answer_backend(*settings, key_source());
  const auto embed = embedder();
  map["answer_backend"] = name;
  map["answer_is_local"] = backend != nullptr && backend->local();
  // Zero when no embedder can be picked, whatever vectors are stored.
  map["embeddings"] = embed ? store_.embedding_count(embed->model()) : 0;
  map["embed_model"] = embed ? embed->model() : std::string();
  return map;
}

std::vector<DocumentRow> Library::skipped_documents() {
  std::vector<DocumentRow> out;
  for (auto& doc : store_.documents()) {
    // Any status other than "indexed" counts, "failed" included.
    if (doc.status != "indexed") out.push_back(std::move(doc));
  }
  return out;
}

std::vector<DocumentRow> Library::folder_documents(const std::string& folder) {
  return store_.documents(folder);
}

std::unordered_map<std::string, double> Library::folder_checked_times() {
  return store_.folder_checked_times();
}

std::optional<DocumentRow> Library::document_by_path(const std::string& path) {
  return store_.document_by_path(path);
}

MatchCount Library::count_matches(const std::string& query, std::int64_t limit) {
  return core::count_matches(store_, query, limit);
}

// Afterwards every passage lacks a vector of the current model, so the next backfill_embeddings
// embeds them all again.
void Library::clear_embeddings() { store_.clear_embeddings(); }

void Library::close() { store_.close(); }

}  // namespace tarnwick::core
