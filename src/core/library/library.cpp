// Library construction, folders, the walk, reading one file, and applying
// changes seen on disk. The scan itself runs in ScanPipeline.

#include "core/library/library.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/file_lock.h"
#include "core/base/utf8.h"
#include "core/library/file_hash.h"
#include "core/library/scan_pipeline.h"
#include "core/library/scan_rules.h"
#include "core/library/walk_guards.h"
#include "core/readers/extract.h"
#include "core/readers/pdf_errors.h"
#include "core/readers/recognition_progress.h"
#include "core/text/chunk.h"
#include "core/text/text.h"

namespace tarnwick::core {

std::string_view scan_phase_name(ScanPhase phase) {
  switch (phase) {
    case ScanPhase::kIdle: return "idle";
    case ScanPhase::kScanning: return "scanning";
    case ScanPhase::kReading: return "reading";
    case ScanPhase::kCancelled: return "cancelled";
    case ScanPhase::kDone: return "done";
    case ScanPhase::kEmbedding: return "embedding";
  }
  return "idle";
}
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

enum class EntryKind { kFile, kOtherFile, kDirectory, kLinkToDirectory, kLinkToSystem };

// What a directory entry is for the walk: a real directory is walked, a link
// to a directory is ignored, a regular file or a link to one is a file, and
// anything else (a broken link, a pipe, a device) is a file only to a
// recursive walk. A link into /proc, /sys or /dev is ignored: it is no
// document, and reading it could index the process's environment.
EntryKind entry_kind(const std::string& dir, const dirent* entry) {
  unsigned char type = entry->d_type;
  const std::string full = dir + "/" + entry->d_name;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return EntryKind::kOtherFile;
    if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
    if (S_ISREG(st.st_mode)) return EntryKind::kFile;
    if (!S_ISLNK(st.st_mode)) return EntryKind::kOtherFile;
    type = DT_LNK;
  }
  if (type == DT_DIR) return EntryKind::kDirectory;
  if (type == DT_REG) return EntryKind::kFile;
  if (type != DT_LNK) return EntryKind::kOtherFile;
  if (links_into_system_tree(full)) return EntryKind::kLinkToSystem;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return EntryKind::kOtherFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kLinkToDirectory;
  return S_ISREG(st.st_mode) ? EntryKind::kFile : EntryKind::kOtherFile;
}

struct Listing {
  std::vector<std::string> files;    // names, in listing order
  std::vector<std::string> subdirs;  // names, in listing order
};

// Lists a directory in the order the operating system gives; nothing when it
// cannot be listed completely, with the error number in `failure`. With
// `regular_only`, broken links, pipes and devices are left out of the files.
std::optional<Listing> list_directory(const std::string& dir, bool regular_only, int& failure) {
  failure = injected_listing_fault(dir);
  if (failure != 0) return std::nullopt;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    failure = errno;
    return std::nullopt;
  }
  Listing out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    switch (entry_kind(dir, entry)) {
      case EntryKind::kDirectory: out.subdirs.push_back(name); break;
      case EntryKind::kFile: out.files.push_back(name); break;
      case EntryKind::kOtherFile:
        if (!regular_only) out.files.push_back(name);
        break;
      case EntryKind::kLinkToDirectory:
      case EntryKind::kLinkToSystem:
        break;
    }
  }
  const int err = errno;
  ::closedir(d);
  failure = err;
  if (err != 0) return std::nullopt;
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// A directory given as a folder path: "~" expanded, absolute, links and dot
// parts resolved. Empty when it does not resolve.
std::string resolve_folder(const std::string& path) {
  std::string expanded = path;
  if (expanded == "~" || expanded.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home) expanded = std::string(home) + expanded.substr(1);
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(expanded, ec);
  if (ec) return "";
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return "";
  return resolved.string();
}

}  // namespace

const std::set<std::string, std::less<>>& skip_dirs() {
  static const std::set<std::string, std::less<>> dirs = {
      ".hg",     ".git",        ".svn",          ".tox",          ".next",     ".venv",
      ".Trash",  ".cache",      ".DS_Store",     ".mypy_cache",   ".pytest_cache",
      "site-packages", "dist",  "venv",          "build",         "Library",   "__pycache__",
      "node_modules"};
  return dirs;
}

std::string ScanResult::summary_line() const {
  if (cancelled) return "Stopped after " + std::to_string(added + updated) + " files.";
  if (changed() == 0) return "Up to date. " + std::to_string(unchanged) + " files checked.";
  std::string line;
  const auto part = [&line](int n, const char* word) {
    if (n == 0) return;
    if (!line.empty()) line += ", ";
    line += std::to_string(n) + " " + word;
  };
  part(added, "added");
  part(updated, "updated");
  part(removed, "removed");
  part(failed, "skipped");
  // nearbyint rounds an exact half to the even neighbour (2.5 -> 2, 3.5 -> 4).
  const auto secs = static_cast<long long>(std::nearbyint(seconds));
  return line + " in " + std::to_string(secs) + "s";
}

Library::Library(const fs::path& db_path, SettingsMap config) : store_(db_path) {
  update_config(std::move(config));
}

void Library::update_config(SettingsMap config) {
  auto next = std::make_shared<const SettingsMap>(config.is_object() ? std::move(config)
                                                                     : SettingsMap::object());
  auto converted = std::make_shared<const Settings>(Settings::from_map(*next));
  std::lock_guard lock(config_mutex_);
  config_ = std::move(next);
  settings_ = std::move(converted);
}

std::shared_ptr<const SettingsMap> Library::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

std::shared_ptr<const Settings> Library::settings() const {
  std::lock_guard lock(config_mutex_);
  return settings_;
}

std::uint64_t Library::max_bytes() const {
  const std::int64_t mb = settings()->max_file_mb.value();
  return mb <= 0 ? 0 : static_cast<std::uint64_t>(mb) * kMiB;
}

std::vector<std::pair<std::string, bool>> Library::folders() { return store_.folders(); }

bool Library::add_folder(const std::string& path, bool recursive) {
  const std::string resolved = resolve_folder(path);
  std::error_code ec;
  if (resolved.empty() || !fs::is_directory(resolved, ec)) return false;
  // The path is stored as text and shown to people: a folder whose path is not
  // valid UTF-8 cannot be stored faithfully, so it is refused like a missing one.
  if (!utf8::valid(resolved)) return false;
  // The system's own trees hold no documents, but the process's environment.
  if (in_system_tree(resolved)) return false;
  store_.add_folder(resolved, recursive);
  return true;
}

int Library::remove_folder(const std::string& path) {
  return static_cast<int>(store_.remove_folder(path));
}

void Library::cancel() { cancel_.store(true); }

void Library::set_reader_options(ReaderOptions options) {
  std::lock_guard lock(config_mutex_);
  reader_options_ = std::move(options);
}

ReaderOptions Library::reader_options() const {
  std::lock_guard lock(config_mutex_);
  return reader_options_;
}

Library::ReaderKillers Library::reader_killers() {
  ReaderKillers out;
  for (DocumentRow& doc : skipped_documents()) {
    if (!doc.error || !doc.error->starts_with(kReaderStopped)) continue;
    out[doc.path] = {FileMeta{doc.bytes, doc.mtime}, std::move(*doc.error)};
  }
  return out;
}

bool Library::folder_registered(const std::string& folder) {
  for (const auto& [path, recursive] : store_.folders()) {
    if (path == folder) return true;
  }
  return false;
}

std::vector<std::string> Library::candidate_files(const std::string& folder, bool recursive,
                                                  std::vector<Unlisted>* unlisted) {
  const bool skip_hidden = settings()->skip_hidden;
  std::vector<std::string> out;
  const auto take_files = [&](const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (skip_hidden && is_hidden(name)) continue;
      if (!is_supported(name)) continue;
      out.push_back(join(dir, name));
    }
  };
  int failure = 0;
  const auto note_unlisted = [&](const std::string& dir) {
    if (!unlisted) fail(ErrorKind::kOSError, "Cannot list the folder " + dir);
    unlisted->push_back({dir, failure});
  };
  if (!recursive) {
    // Only the folder's files and links to files: a broken link here is no
    // file, so the document stored for it goes once its target is gone.
    const auto listing = list_directory(folder, true, failure);
    if (!listing) {
      note_unlisted(folder);
      return out;
    }
    take_files(folder, listing->files);
    return out;
  }
  // Depth-first, a directory's files before its subdirectories', without
  // sorting: the order is the operating system's.
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const auto listing = list_directory(dir, false, failure);
    if (!listing) {
      if (unlisted) unlisted->push_back({dir, failure});
      continue;
    }
    take_files(dir, listing->files);
    for (auto it = listing->subdirs.rbegin(); it != listing->subdirs.rend(); ++it) {
      if (skip_dirs().contains(*it)) continue;
      if (skip_hidden && is_hidden(*it)) continue;
      stack.push_back(join(dir, *it));
    }
  }
  return out;
}

ExtractOptions Library::extract_options(
    const std::string& path, std::uint64_t limit,
    const std::shared_ptr<RecognitionProgress>& recognising) const {
  ExtractOptions options;
  options.max_bytes = limit;
  options.recognise_scans = settings()->ocr_scanned_pdfs;
  options.cancelled = [this] { return cancel_.load(); };
  if (recognising) {
    options.on_recognising = [recognising, path](int current, int total) {
      recognising->set(path, current, total);
    };
  }
  return options;
}

std::set<std::string, std::less<>> Library::scans_to_recognise() {
  std::set<std::string, std::less<>> paths;
  if (!settings()->ocr_scanned_pdfs) return paths;
  for (const DocumentRow& doc : skipped_documents()) {
    if (doc.error && doc.error->starts_with(kNoSelectableText)) paths.insert(doc.path);
  }
  return paths;
}

namespace {

std::size_t text_bytes(const std::vector<Block>& blocks) {
  std::size_t n = 0;
  for (const Block& b : blocks) n += b.text.size();
  return n;
}

// The passages of `blocks`, cut and counted while they are written: handed
// to the store `per_slice` at a time, so only the text and one slice are held.
// A cancel stops the writing between slices (Error kCancelled), which undoes
// the document's write.
std::function<void(const WriteSlice&)> passages_in_slices(std::vector<Block> blocks,
                                                          std::size_t per_slice,
                                                          std::function<bool()> cancelled) {
  auto shared = std::make_shared<const std::vector<Block>>(std::move(blocks));
  return [shared, per_slice, cancelled = std::move(cancelled)](const WriteSlice& write) {
    PassageSlice slice;
    const auto send = [&] {
      if (cancelled()) throw Error(ErrorKind::kCancelled, "the scan was stopped");
      write(slice);
      slice.chunks.clear();
      slice.postings.clear();
    };
    for_each_chunk(*shared, [&](Chunk& chunk) {
      slice.postings.emplace_back(slice.chunks.size(),
                                  TermCounts::from_tokens(tokenize(chunk.text)));
      slice.chunks.push_back(std::move(chunk));
      if (slice.chunks.size() >= per_slice) send();
    });
    if (!slice.chunks.empty()) send();
  };
}

}  // namespace

PreparedFile Library::prepare_file(const std::string& path, const std::string& folder,
                                   const FileMeta& meta, std::uint64_t limit, ReaderPool& readers,
                                   const std::shared_ptr<RecognitionProgress>& recognising) const {
  return prepare_extracted(readers.extract(path, extract_options(path, limit, recognising)), path,
                           folder, meta, limit);
}

PreparedFile Library::prepare_extracted(Extracted ex, const std::string& path,
                                        const std::string& folder, const FileMeta& meta,
                                        std::uint64_t limit) const {
  PreparedFile out;
  DocumentInput& doc = out.doc;
  doc.path = path;
  doc.folder = folder;
  doc.title = std::move(ex.title);
  doc.ext = path_extension(path).value_or("");
  doc.size = meta.size;
  doc.mtime = meta.mtime;
  if (ex.error && !ex.error->empty() && ex.blocks.empty()) {
    doc.status = "skipped";
    doc.error = std::move(ex.error);
    out.failed = true;
    return out;
  }
  doc.sha256 = sha256(path, limit);
  if (text_bytes(ex.blocks) > slicing_.whole_text) {
    doc.more_passages = passages_in_slices(std::move(ex.blocks), slicing_.passages,
                                           [this] { return cancel_.load(); });
    return out;
  }
  doc.chunks = chunk_blocks(ex.blocks);
  ex.blocks = {};
  doc.postings.reserve(doc.chunks.size());
  for (std::size_t i = 0; i < doc.chunks.size(); ++i) {
    doc.postings.emplace_back(i, TermCounts::from_tokens(tokenize(doc.chunks[i].text)));
  }
  doc.terms = DocumentTerms::of(doc.postings, doc.chunks.size());
  return out;
}

std::string Library::index_file(const std::string& path, const std::string& folder,
                                const FileMeta& meta) {
  ReaderPool readers(reader_options());
  const PreparedFile prepared = prepare_file(path, folder, meta, max_bytes(), readers);
  store_.upsert_document(prepared.doc);
  return prepared.failed ? "failed" : "indexed";
}

ScanResult Library::scan(const ProgressFn& progress, bool force) {
  std::unique_lock lock(scan_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ScanResult busy;
    busy.errors.push_back("A scan is already running.");
    return busy;
  }
  cancel_.store(false);
  ScanPipeline pipeline(*this, progress, force);
  return pipeline.run();
}

// ---- changes seen by the watcher ------------------------------------------------------

namespace {

// The components of `path` below `folder`; nothing when it does not lie below it.
std::optional<std::vector<std::string>> parts_below(const std::string& folder,
                                                    const std::string& path) {
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = prefix.size();
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash == at) return std::nullopt;  // "//" or a trailing slash
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Whether the walk of a folder enters the directory reached through the first
// `count` of `parts` (the folder itself when `count` is 0).
bool walk_enters(const std::vector<std::string>& parts, std::size_t count, bool recursive,
                 bool skip_hidden) {
  if (count == 0) return true;
  if (!recursive) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (skip_dirs().contains(parts[i]) || (skip_hidden && is_hidden(parts[i]))) return false;
  }
  return true;
}

// What is at `path` for the walk (see entry_kind); nothing when nothing is.
std::optional<EntryKind> path_kind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0) return EntryKind::kOtherFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kLinkToDirectory;
  return S_ISREG(st.st_mode) ? EntryKind::kFile : EntryKind::kOtherFile;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool lies_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) &&
         (dir.ends_with('/') || path[dir.size()] == '/');
}

}  // namespace

// One application of a ChangeSet to one registered folder.
class FolderChanges {
 public:
  FolderChanges(Library& lib, ReaderPool& readers, const std::string& folder, bool recursive,
                std::uint64_t limit, bool skip_hidden, std::function<bool()> stopped,
                std::vector<AppliedChange>& changes)
      : lib_(lib),
        readers_(readers),
        folder_(folder),
        recursive_(recursive),
        limit_(limit),
        skip_hidden_(skip_hidden),
        stopped_(std::move(stopped)),
        changes_(changes) {}

  // A file created, changed or gone: indexed, or its document dropped when it
  // is no longer a candidate of the walk.
  void file(const std::string& path) {
    const auto parts = parts_below(folder_, path);
    if (!parts) return;
    const auto known = lib_.store().document_by_path(path);
    const bool known_here = known && known->folder == folder_;
    const auto kind = path_kind(path);
    const std::string& name = parts->back();
    const bool candidate =
        kind && walk_enters(*parts, parts->size() - 1, recursive_, skip_hidden_) &&
        !(skip_hidden_ && is_hidden(name)) && is_supported(name) &&
        (*kind == EntryKind::kFile || (*kind == EntryKind::kOtherFile && recursive_));
    if (!candidate) {
      if (known_here) remove(known->id, path);
      return;
    }
    const StoredMeta stored{known_here ? known->mtime : 0.0, known_here ? known->bytes : 0};
    candidate_file(path, known_here ? &stored : nullptr, true);
  }

  // A directory whose files (all below it when `deep`, else its own) are
  // walked as a scan walks them; stored files of it not found have vanished.
  // Returns false when cancelled partway.
  bool tree(const std::string& dir, bool deep) {
    const bool is_root = dir == folder_;
    std::optional<std::vector<std::string>> parts;
    if (!is_root && !(parts = parts_below(folder_, dir))) return true;
    std::vector<std::string> candidates;
    unlisted_.clear();
    if (is_directory(dir) &&
        (is_root || walk_enters(*parts, parts->size(), recursive_, skip_hidden_))) {
      if (!listed(dir, deep, candidates)) return true;
    }
    auto stored = stored_below(dir, deep);
    for (const std::string& path : candidates) {
      if (stopped_()) return false;
      const auto known = stored.find(path);
      std::optional<StoredMeta> meta_stored;
      if (known != stored.end()) {
        meta_stored = known->second;
        stored.erase(known);
      }
      candidate_file(path, meta_stored ? &*meta_stored : nullptr, false);
    }
    for (const auto& [path, meta] : stored) {
      if (stopped_()) return false;
      // A subfolder that could not be listed keeps its documents.
      const std::string& stored_path = path;  // named plainly so that lambdas may capture it
      const auto under = [&stored_path](const std::string& d) {
        return lies_below(stored_path, d);
      };
      if (std::any_of(unlisted_.begin(), unlisted_.end(), under)) continue;
      if (const auto doc = lib_.store().document_by_path(path); doc && doc->folder == folder_) {
        remove(doc->id, path);
      }
    }
    return true;
  }

 private:
  // The candidate files of `dir`; false when it cannot be listed.
  bool listed(const std::string& dir, bool deep, std::vector<std::string>& out) {
    try {
      if (deep) {
        std::vector<Unlisted> unlisted;
        out = lib_.candidate_files(dir, dir == folder_ ? recursive_ : true, &unlisted);
        for (const auto& u : unlisted) unlisted_.push_back(u.dir);
        return true;
      }
      // Only the directory's own entries, as the walk takes them there.
      int failure = 0;
      const auto listing = list_directory(dir, !recursive_, failure);
      if (!listing) return false;
      for (const auto& name : listing->files) {
        if (skip_hidden_ && is_hidden(name)) continue;
        if (is_supported(name)) out.push_back(join(dir, name));
      }
      return true;
    } catch (const Error&) {
      return false;  // a folder read without subfolders that cannot be listed
    }
  }

  // path -> (mtime, size) of the folder's documents below `dir` (only its own
  // files unless `deep`). The folder's documents are read once: the trees of
  // one ChangeSet do not overlap, so what one changes another never reads.
  std::unordered_map<std::string, StoredMeta> stored_below(const std::string& dir, bool deep) {
    if (!stored_) stored_ = lib_.store().paths_in_folder(folder_);
    const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    std::unordered_map<std::string, StoredMeta> out;
    for (const auto& [path, meta] : *stored_) {
      if (!path.starts_with(prefix)) continue;
      if (!deep && path.find('/', prefix.size()) != std::string::npos) continue;
      out.emplace(path, meta);
    }
    return out;
  }

  // The scan's steps for one candidate file.
  void candidate_file(const std::string& path, const StoredMeta* stored, bool reported_written) {
    const auto meta = file_meta(path);
    if (!meta) return;  // passed over, as the scan does; a stored document stays
    switch (judge_file(path, *meta, limit_, stored, false, reported_written)) {
      case FileVerdict::kTooLarge:
      case FileVerdict::kUnchanged:
        return;
      case FileVerdict::kBadName:
        changes_.push_back(
            {ChangeKind::kSkipped, utf8::sanitize(path), "file name is not valid UTF-8"});
        return;
      case FileVerdict::kRead:
        break;
    }
    const StoreOutcome outcome = store_file(
        lib_.store(), *meta,
        [&] { return lib_.prepare_file(path, folder_, *meta, limit_, readers_); }, true);
    // Nothing was stored: the folder went, or a cancel cut the reading short.
    if (outcome.folder_gone || outcome.cancelled) return;
    if (outcome.failed) {
      changes_.push_back({ChangeKind::kSkipped, path, outcome.reason.value_or("unreadable")});
    } else {
      changes_.push_back({stored ? ChangeKind::kUpdated : ChangeKind::kAdded, path, ""});
    }
  }

  void remove(std::int64_t doc_id, const std::string& path) {
    lib_.store().delete_document(doc_id);
    changes_.push_back({ChangeKind::kRemoved, path, ""});
  }

  Library& lib_;
  ReaderPool& readers_;
  const std::string& folder_;
  bool recursive_;
  std::uint64_t limit_;
  bool skip_hidden_;
  std::function<bool()> stopped_;
  std::vector<AppliedChange>& changes_;
  std::optional<std::unordered_map<std::string, StoredMeta>> stored_;
  std::vector<std::string> unlisted_;  // directories of the last tree that could not be listed
};

namespace {

// The set without repeats and without what a tree of it covers already, so
// that no file is looked at twice.
ChangeSet without_overlaps(const ChangeSet& set) {
  ChangeSet out;
  std::set<std::string> trees(set.trees.begin(), set.trees.end());
  for (const auto& dir : trees) {
    const auto below = [&dir](const std::string& other) { return lies_below(dir, other); };
    if (std::none_of(trees.begin(), trees.end(), below)) out.trees.push_back(dir);
  }
  const auto covered = [&out](const std::string& path) {
    return std::any_of(out.trees.begin(), out.trees.end(), [&path](const std::string& dir) {
      return path == dir || lies_below(path, dir);
    });
  };
  for (const auto& dir : std::set<std::string>(set.directories.begin(), set.directories.end())) {
    if (!covered(dir)) out.directories.push_back(dir);
  }
  for (const auto& path : std::set<std::string>(set.files.begin(), set.files.end())) {
    if (!covered(path)) out.files.push_back(path);
  }
  return out;
}

}  // namespace

const char* change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kAdded:
      return "added";
    case ChangeKind::kUpdated:
      return "updated";
    case ChangeKind::kRemoved:
      return "removed";
    case ChangeKind::kSkipped:
      return "skipped";
  }
  return "changed";
}

std::string index_lock_path(const fs::path& db_path) {
  return fs::absolute(db_path).string() + "-index";
}

bool Library::walks_directory(const std::string& folder, bool recursive, const std::string& dir) {
  if (dir == folder) return true;
  const auto parts = parts_below(folder, dir);
  return parts && walk_enters(*parts, parts->size(), recursive, settings()->skip_hidden);
}

std::vector<std::string> Library::walked_directories(const std::string& dir) {
  const bool skip_hidden = settings()->skip_hidden;
  std::vector<std::string> out;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string next = std::move(stack.back());
    stack.pop_back();
    int failure = 0;
    const auto listing = list_directory(next, true, failure);
    if (!listing) continue;
    for (auto it = listing->subdirs.rbegin(); it != listing->subdirs.rend(); ++it) {
      if (skip_dirs().contains(*it) || (skip_hidden && is_hidden(*it))) continue;
      stack.push_back(join(next, *it));
    }
    out.push_back(std::move(next));
  }
  return out;
}

ApplyResult Library::apply_changes(const ChangeSet& given, const std::atomic<bool>* stop) {
  ApplyResult out;
  // The index lock alone keeps scans out, those of this process included:
  // each holder opens the file itself. A scan of this process waits for it
  // rather than being refused.
  const auto index_lock = FileLock::try_exclusive(index_lock_path(store_.db_path()));
  if (!index_lock) {
    out.busy = true;
    return out;
  }
  const std::uint64_t limit = max_bytes();
  const bool skip_hidden = settings()->skip_hidden;
  const ChangeSet set = without_overlaps(given);
  ReaderPool readers(reader_options());
  Store::WriteBatch batch(store_);
  for (const auto& [folder, recursive] : store_.folders()) {
    // A registered folder that is missing keeps its documents, as in a scan.
    if (!is_directory(folder)) continue;
    const auto stopped = [stop] { return stop && stop->load(); };
    FolderChanges changes(*this, readers, folder, recursive, limit, skip_hidden, stopped,
                          out.changes);
    for (const auto& dir : set.trees) {
      if (!changes.tree(dir, true)) out.cancelled = true;
      if (out.cancelled) break;
    }
    for (const auto& dir : set.directories) {
      if (out.cancelled || !changes.tree(dir, false)) out.cancelled = true;
      if (out.cancelled) break;
    }
    for (const auto& path : set.files) {
      if (out.cancelled || stopped()) {
        out.cancelled = true;
        break;
      }
      changes.file(path);
    }
    if (out.cancelled) break;
  }
  batch.commit();
  return out;
}

}  // namespace tarnwick::core
