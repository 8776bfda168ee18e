#pragma once
// Library: the one object both front ends call. It owns the library database's
// Store and the current settings map, registers folders, scans them into the
// index and answers every query.
//
// Thread-safety: every operation may be called from any thread. Scans are
// serialised by a scan lock taken without waiting; `cancel` may be called from
// any thread at any time; the settings map is replaced as a whole, so each
// reader sees either the old or the new map, never a mix.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/answer/answer.h"
#include "core/base/settings.h"
#include "core/models/llm.h"
#include "core/readers/reader_pool.h"
#include "core/search/match_count.h"
#include "core/search/presentation.h"
#include "core/search/search.h"
#include "core/store/store.h"

namespace tarnwick::core {

class RecognitionProgress;
struct ExtractOptions;
struct PreparedFile;
struct Unlisted;

// Directory names a recursive walk never enters (compared exactly).
const std::set<std::string, std::less<>>& skip_dirs();

// Where a scan or the embedding pass stands.
enum class ScanPhase { kIdle, kScanning, kReading, kCancelled, kDone, kEmbedding };

// The phase's name: "idle", "scanning", "reading", "cancelled", "done", "embedding".
std::string_view scan_phase_name(ScanPhase phase);

// One report of a scan or of the embedding pass.
struct Progress {
  ScanPhase phase = ScanPhase::kIdle;
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string filename;
  std::string message;
};

// Called synchronously on the scanning thread; must return quickly.
using ProgressFn = std::function<void(const Progress&)>;

// The outcome of one scan.
struct ScanResult {
  int added = 0;
  int updated = 0;
  int removed = 0;
  int unchanged = 0;
  int failed = 0;
  double seconds = 0.0;
  std::vector<std::string> errors;
  bool cancelled = false;

  int changed() const { return added + updated + removed; }
  // One sentence for people: "Up to date. 12 files checked.", "3 added in 2s", ...
  std::string summary_line() const;
};

// Size and modification time of a file, following links.
struct FileMeta {
  std::int64_t size = 0;
  double mtime = 0.0;
};

// What applying a change seen on disk did to one file's document.
enum class ChangeKind { kAdded, kUpdated, kRemoved, kSkipped };
// "added", "updated", "removed" or "skipped".
const char* change_kind_name(ChangeKind kind);

struct AppliedChange {
  ChangeKind kind = ChangeKind::kAdded;
  std::string path;
  std::string reason;  // why a skipped file could not be read; empty otherwise
};

// Paths seen changing on disk, to bring the library into line with.
struct ChangeSet {
  // Files created, written, touched, moved in or out, or deleted.
  std::vector<std::string> files;
  // Directories created, moved in or out, or deleted, or to be checked whole:
  // every file below them is looked at.
  std::vector<std::string> trees;
  // Directories whose own files are looked at, not their subdirectories'.
  std::vector<std::string> directories;

  bool empty() const { return files.empty() && trees.empty() && directories.empty(); }
};

struct ApplyResult {
  std::vector<AppliedChange> changes;  // in the order applied
  bool busy = false;                   // a scan held the index: nothing was done, try again later
  bool cancelled = false;              // stopped partway; what was applied stays
};

// The lock file that a scan holds shared and applying changes holds alone,
// across the processes that share the library at `db_path`.
std::string index_lock_path(const std::filesystem::path& db_path);

class Library {
 public:
  // Opens (creating when missing) the database at `db_path`. Throws
  // Error("DatabaseError") when it cannot be opened.
  explicit Library(const std::filesystem::path& db_path, SettingsMap config = SettingsMap());

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Replaces the settings map as a whole; used from the next reading on.
  void update_config(SettingsMap config);
  // The settings map in force now (an empty object when none was given), for
  // the front ends that show or save it.
  std::shared_ptr<const SettingsMap> config() const;
  // The same settings converted for the engine: what every operation reads.
  std::shared_ptr<const Settings> settings() const;
  // Where answers find the OpenRouter key when the settings map holds none
  // (see KeySource); none by default.
  void set_key_source(std::shared_ptr<const KeySource> keys);

  // The file size limit in bytes (max_file_mb x 1 MiB). Throws for a setting
  // that cannot be converted.
  std::uint64_t max_bytes() const;

  // Registered folders as (path, recursive) pairs ordered by path.
  std::vector<std::pair<std::string, bool>> folders();
  // Expands "~", makes absolute and resolves links and dot parts; false when
  // the result is not an existing directory. Does not scan.
  bool add_folder(const std::string& path, bool recursive = true);
  // Unregisters the folder (path text as given) and deletes its documents;
  // returns how many documents went.
  int remove_folder(const std::string& path);

  // Asks a running scan (and the embedding pass) to stop.
  void cancel();

  // How scans start their reader helpers (the program, its limits); taken
  // by the next scan.
  void set_reader_options(ReaderOptions options);

  // Makes the index agree with the registered folders. Returns at once with the
  // error "A scan is already running." when another scan holds the lock.
  // Database failures and unconvertible settings propagate.
  ScanResult scan(const ProgressFn& progress = nullptr, bool force = false);

  // Brings the documents of the changed paths into line with the disk, with
  // exactly the scan's rules (walk rules, size and modification time, the size
  // limit, unreadable files stored as skipped), touching only those paths: a
  // file that is no longer a candidate loses its document, a tree is walked as
  // a scan walks it and its vanished files lose theirs. Paths outside every
  // registered folder, and those of a folder that is missing, are left alone.
  // Takes the index lock without waiting: while a scan (of this process or
  // another) holds it, returns `busy` at once; a scan that starts meanwhile
  // waits for this to end. Stops at the next file once `stop` is set.
  // Database failures propagate.
  ApplyResult apply_changes(const ChangeSet& changes, const std::atomic<bool>* stop = nullptr);

  // --- queries and the embedding pass -------------------------------------

  // The embedder picked from the current settings (probes the local server).
  std::optional<Embedder> embedder();
  // Gives every passage lacking a vector of the current model one, `batch` at
  // a time, until none is left, the embedder fails or cancel is set. Returns
  // the number of passages embedded. A failing embedder ends the pass without
  // an error (what was embedded stays); its message is kept in
  // embedding_failure().
  int backfill_embeddings(const ProgressFn& progress = nullptr, int batch = 32);
  // Why the last embedding pass ended early ("" when it did not).
  std::string embedding_failure() const;

  std::vector<Hit> search(const std::string& query, int limit = 10);
  std::vector<DocumentGroup> search_grouped(const std::string& query, int limit = 20);
  // `passages` absent or 0 uses the `passages` setting (default 8).
  Answer ask(const std::string& question, std::optional<std::int64_t> passages = std::nullopt);

  // Summary counts plus answer_backend, answer_is_local, embeddings, embed_model.
  nlohmann::ordered_json status();
  std::vector<DocumentRow> skipped_documents();

  // --- what the window shows, read through the library ---------------------
  // Each reads the database on the calling thread; store failures propagate.

  // The stored documents of `folder`, ordered by title.
  std::vector<DocumentRow> folder_documents(const std::string& folder);
  // When each registered folder was last looked through completely (seconds
  // since the epoch); absent for a folder not checked since it was registered.
  std::unordered_map<std::string, double> folder_checked_times();
  // The stored document at exactly `path`, if any.
  std::optional<DocumentRow> document_by_path(const std::string& path);
  // How many passages `query` matches, exact up to `limit` (see count_matches).
  MatchCount count_matches(const std::string& query, std::int64_t limit);
  // Drops every stored passage vector, of every model.
  void clear_embeddings();

  // Closes the calling thread's database connection.
  void close();

  Store& store() { return store_; }

 private:
  // The scan, applying changes and the watcher share the walk and the
  // reading of files; tests reach them through LibraryTestAccess.
  friend class ScanPipeline;
  friend class FolderChanges;
  friend class LiveIndex;
  friend class LibraryTestAccess;

  // Whether a scan of `folder` (read recursively or not) walks the directory
  // `dir`: the folder itself, or a subdirectory the walk does not prune.
  bool walks_directory(const std::string& folder, bool recursive, const std::string& dir);
  // The directories a scan of `dir` walks, `dir` first, as for a recursive folder.
  std::vector<std::string> walked_directories(const std::string& dir);

  // The folder's candidate files in walk order (see scan). A directory that
  // cannot be listed is added to `unlisted`; without it, a non-recursive
  // folder's listing failure throws and a subfolder's is passed over.
  std::vector<std::string> candidate_files(const std::string& folder, bool recursive,
                                           std::vector<Unlisted>* unlisted = nullptr);

  // Reads, splits and stores one file: "indexed" or "failed".
  std::string index_file(const std::string& path, const std::string& folder, const FileMeta& meta);

  // A file read, split and counted, ready to be stored: the work of
  // `index_file` without the store, so it can run on another thread. With the
  // ocr_scanned_pdfs setting on, the pages of a PDF that have no text are
  // recognised, noting each page in `recognising` when given.
  PreparedFile prepare_file(
      const std::string& path, const std::string& folder, const FileMeta& meta, std::uint64_t limit,
      ReaderPool& readers, const std::shared_ptr<RecognitionProgress>& recognising = nullptr) const;
  // The same from what `extract` gave for the file.
  PreparedFile prepare_extracted(Extracted ex, const std::string& path, const std::string& folder,
                                 const FileMeta& meta, std::uint64_t limit) const;

  // A file that ended a reader helper, as stored: its size, time and error.
  struct ReaderKiller {
    FileMeta meta;
    std::string error;
  };
  using ReaderKillers = std::unordered_map<std::string, ReaderKiller>;

  bool folder_registered(const std::string& folder);
  // What reading `path` asks of the readers: the byte limit, and text
  // recognition as the settings say, stopped by `cancel`.
  ExtractOptions extract_options(const std::string& path, std::uint64_t limit,
                                 const std::shared_ptr<RecognitionProgress>& recognising) const;
  // Paths of the PDFs stored as skipped for want of text, to be read again now
  // that their pages are recognised (empty while the setting is off).
  std::set<std::string, std::less<>> scans_to_recognise();
  ReaderOptions reader_options() const;
  // The stored documents whose reader helper stopped, by path.
  ReaderKillers reader_killers();

  // How a document too large to hold whole is stored: its passages are cut,
  // counted and written `passages` at a time while it is stored, once its text
  // passes `whole_text` bytes (a whole document's passages and counts take
  // about four times its text). Set before a scan; tests make them small.
  struct Slicing {
    std::size_t whole_text = 4 * 1'048'576;
    std::size_t passages = 512;
  };

  Store store_;
  Slicing slicing_;
  std::shared_ptr<const KeySource> key_source() const;
  void set_embedding_failure(std::string message);

  mutable std::mutex config_mutex_;
  std::shared_ptr<const SettingsMap> config_;    // guarded by config_mutex_
  std::shared_ptr<const Settings> settings_;     // guarded by config_mutex_; from config_
  std::string embedding_failure_;                // guarded by config_mutex_
  std::shared_ptr<const KeySource> key_source_;  // guarded by config_mutex_
  ReaderOptions reader_options_;                 // guarded by config_mutex_
  std::mutex scan_lock_;
  std::atomic<bool> cancel_{false};
};

}  // namespace tarnwick::core
