// Library construction, folders and the scan.

#include "core/library/library.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <unordered_map>

#include "core/text/chunk.h"
#include "core/base/error.h"
#include "core/readers/extract.h"
#include "core/base/file_lock.h"
#include "core/base/lazy_library.h"
#include "core/base/process_memory.h"
#include "core/readers/recognition_progress.h"
#include "core/text/text.h"
#include "core/base/utf8.h"
#include "core/library/walk_guards.h"
#include "core/base/workers.h"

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
constexpr std::size_t kMaxErrors = 25;
// Postings beyond which building deferred indexes takes a noticeable time.
constexpr std::int64_t kLongIndexBuild = 1'000'000;
// How far the scan reads ahead of the store: files being read at once, and
// their bytes, uncompressed for packaged files (the file due next is always
// read, whatever its size).
constexpr std::size_t kMaxAhead = 4;
constexpr std::int64_t kBytesAhead = 4 * 1'048'576;
// Files whose passages and counts take tens of megabytes once read.
constexpr std::int64_t kLargeFile = 1'048'576;
// Bytes of costly files (see costly_to_read) read in the background beyond that.
constexpr std::int64_t kFarBytes = 48 * 1'048'576;
// Bytes of text of those files also split and counted in the background (their
// passages and counts take about four times that): otherwise the writing thread
// splits and counts them itself when it comes to them.
constexpr std::int64_t kReadyText = 4 * 1'048'576;

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace crypto {

// Only a scan hashes files; loading OpenSSL's large library (and relocating
// it) at start-up cost every one-shot command about 2 ms.
LazyLibrary& library() {
  static LazyLibrary crypto("libcrypto.so.3");
  return crypto;
}
[[noreturn]] void unavailable(const std::string& why) {
  fail(ErrorKind::kOSError, "SHA-256 is not available: " + why);
}
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_DigestFinal_ex)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_DigestInit_ex)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_DigestUpdate)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_MD_CTX_free)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_MD_CTX_new)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_sha256)

}  // namespace crypto

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Size and modification time following links, or nothing when they cannot be
// read. Only regular files qualify: a pipe or device with a document's name
// would block or never end when read.
std::optional<FileMeta> file_meta(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileMeta{static_cast<std::int64_t>(st.st_size),
                  static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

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

std::string _sha256(const fs::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) fail(ErrorKind::kFileNotFound, "No such file: " + path.string());
    fail(ErrorKind::kOSError, "Cannot read " + path.string());
  }
  const auto free_context = [](EVP_MD_CTX* c) { crypto::EVP_MD_CTX_free(c); };
  std::unique_ptr<EVP_MD_CTX, decltype(free_context)> ctx(crypto::EVP_MD_CTX_new(), free_context);
  if (!ctx || crypto::EVP_DigestInit_ex(ctx.get(), crypto::EVP_sha256(), nullptr) != 1) {
    fail(ErrorKind::kOSError, "SHA-256 is not available");
  }
  // One buffer per thread, never cleared: a fresh zeroed megabyte per file
  // cost more than hashing most files.
  thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kMiB);
  std::uint64_t total = 0;
  while (in) {
    in.read(piece.get(), static_cast<std::streamsize>(kMiB));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    crypto::EVP_DigestUpdate(ctx.get(), piece.get(), got);
    total += got;
    if (total >= limit) break;
  }
  if (in.bad()) fail(ErrorKind::kOSError, "Cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto::EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

Library::Library(const fs::path& db_path, SettingsMap config)
    : store_(db_path),
      config_(std::make_shared<const SettingsMap>(config.is_object() ? std::move(config)
                                                                     : SettingsMap::object())) {}

void Library::update_config(SettingsMap config) {
  auto next = std::make_shared<const SettingsMap>(config.is_object() ? std::move(config)
                                                                     : SettingsMap::object());
  std::lock_guard lock(config_mutex_);
  config_ = std::move(next);
}

std::shared_ptr<const SettingsMap> Library::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

std::uint64_t Library::max_bytes() const {
  const std::int64_t mb = setting_int(*config(), "max_file_mb", 40);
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

std::vector<std::string> Library::_candidate_files(const std::string& folder, bool recursive,
                                                   std::vector<Unlisted>* unlisted) {
  const bool skip_hidden = setting_bool(*config(), "skip_hidden", true);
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
  options.recognise_scans = setting_bool(*config(), "ocr_scanned_pdfs", false);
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
  if (!setting_bool(*config(), "ocr_scanned_pdfs", false)) return paths;
  for (const DocumentRow& doc : skipped_documents()) {
    if (doc.error && doc.error->starts_with(kNoSelectableText)) paths.insert(doc.path);
  }
  return paths;
}

Library::PreparedFile Library::_prepare_file(
    const std::string& path, const std::string& folder, const FileMeta& meta, std::uint64_t limit,
    ReaderPool& readers, const std::shared_ptr<RecognitionProgress>& recognising) const {
  return _prepare_extracted(readers.extract(path, extract_options(path, limit, recognising)), path,
                            folder, meta, limit);
}

Library::PreparedFile Library::_prepare_extracted(Extracted ex, const std::string& path,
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
  doc.chunks = chunk_blocks(ex.blocks);
  ex.blocks = {};
  doc.postings.reserve(doc.chunks.size());
  for (std::size_t i = 0; i < doc.chunks.size(); ++i) {
    doc.postings.emplace_back(i, TermCounts::from_tokens(tokenize(doc.chunks[i].text)));
  }
  doc.terms = DocumentTerms::of(doc.postings, doc.chunks.size());
  doc.sha256 = _sha256(path, limit);
  return out;
}

std::string Library::_index_file(const std::string& path, const std::string& folder,
                                 const FileMeta& meta) {
  ReaderPool readers(reader_options());
  const PreparedFile prepared = _prepare_file(path, folder, meta, max_bytes(), readers);
  store_.upsert_document(prepared.doc);
  return prepared.failed ? "failed" : "indexed";
}

namespace {

// A costly file read in the background: split and counted too when its text
// fits in what may be held ready (then `held` bytes of it count against that).
struct ReadAhead {
  std::optional<Extracted> extracted;
  std::optional<Library::PreparedFile> prepared;
  std::int64_t held = 0;
};

// One candidate file as the scan's look-ahead found it.
struct Ahead {
  bool examined = false;
  bool wanted = false;           // to be read and stored
  std::optional<FileMeta> meta;  // absent: not a regular file, or gone
  std::uint64_t limit = 0;       // the size limit in force then
  std::int64_t cost = 0;         // bytes its reading may hold: unpacked, for archives
  std::future<Library::PreparedFile> prepared;  // valid when it is being read
  std::future<ReadAhead> extracted;             // valid when read in the background
};

// Formats that take far longer to read than their passages take to store.
bool costly_to_read(const std::string& path) { return path_extension(path) == ".pdf"; }

// What the scan does with a candidate whose size and time it has read, before
// reading it. `stored` is the (mtime, size) stored for it under the folder
// being walked, if any. A time less than a second off counts as unchanged
// (file systems with coarse times), unless `exact_time`: a file the system
// reported written is unchanged only when its time is exactly the stored one,
// so that a second save within the same second is not lost.
enum class FileVerdict { kTooLarge, kUnchanged, kBadName, kRead };

FileVerdict judge_file(const std::string& path, const FileMeta& meta, std::uint64_t limit,
                       const std::pair<double, std::int64_t>* stored, bool force,
                       bool exact_time = false) {
  if (static_cast<std::uint64_t>(meta.size) > limit) return FileVerdict::kTooLarge;
  const auto same_time = [&] {
    return exact_time ? stored->first == meta.mtime : std::fabs(stored->first - meta.mtime) < 1.0;
  };
  if (!force && stored && same_time() && stored->second == meta.size) {
    return FileVerdict::kUnchanged;
  }
  // Stored text must be valid UTF-8; such a name cannot be kept faithfully.
  if (!utf8::valid(path)) return FileVerdict::kBadName;
  return FileVerdict::kRead;
}

// How storing one file went: failed with the reason (looked up only when
// `want_reason`), or stored readable.
struct StoreOutcome {
  bool failed = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;  // the stored document's error, when it failed to read
  bool folder_gone = false;          // its folder was removed meanwhile: nothing stored
  bool cancelled = false;            // a cancel cut its reading short: nothing stored
};

// Stores what `read` gives for the file at `path`.
template <typename Read>
StoreOutcome store_file(Store& store, const std::string& path, const FileMeta& meta, Read&& read,
                        bool want_reason) {
  StoreOutcome outcome;
  try {
    {
      Library::PreparedFile prepared = read();
      // A file whose reading a cancel cut short is read again next time.
      if (prepared.failed && prepared.doc.error == kRecognitionStopped) {
        outcome.cancelled = true;
        return outcome;
      }
      prepared.doc.only_in_registered_folder = true;
      if (store.upsert_document(prepared.doc) == 0) {
        outcome.folder_gone = true;
        return outcome;
      }
      outcome.failed = prepared.failed;
      if (prepared.failed) outcome.error = prepared.doc.error.value_or("unreadable");
    }
    if (meta.size >= kLargeFile) give_back_freed_memory();
  } catch (const Error& e) {
    // The file went away or became unreadable between being read and being
    // hashed, or no reader helper could start: one bad file must not end the
    // scan of thousands, and nothing is stored, so the next scan reads it again.
    if (e.kind() != ErrorKind::kFileNotFound && e.kind() != ErrorKind::kOSError && e.kind() != ErrorKind::kReaderUnavailable) {
      throw;
    }
    return {.failed = true, .reason = e.what()};
  }
  if (outcome.failed && want_reason) outcome.reason = outcome.error;
  return outcome;
}

}  // namespace

ScanResult Library::scan(const ProgressFn& progress, bool force) {
  std::unique_lock lock(scan_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ScanResult busy;
    busy.errors.push_back("A scan is already running.");
    return busy;
  }
  cancel_.store(false);
  // Changes seen by the watcher wait while any scan runs, and a scan waits
  // for a batch of them being applied.
  const auto index_lock = FileLock::shared(index_lock_path(store_.db_path()));
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;
  // Documents of a folder removed while a scan ran, or by a process that
  // ended halfway through a removal.
  store_.delete_unregistered_documents();
  Store::WriteBatch batch(store_);
  // A first scan stores every posting; growing the postings indexes one row at
  // a time took most of its time. Failing to defer them only costs speed.
  try {
    batch.defer_indexes();
  } catch (const Error&) {
  }
  // Reader helpers, started as files need them and ended with the scan;
  // shared with the reading jobs.
  const auto readers = std::make_shared<ReaderPool>(reader_options());
  std::optional<Workers> workers;  // started when the first file needs reading
  const auto report = [&progress](Progress p) {
    if (progress) progress(p);
  };
  const auto note_error = [&result](std::string text) {
    if (result.errors.size() < kMaxErrors) result.errors.push_back(std::move(text));
  };
  // Scans skipped for want of text are read again once their pages are recognised.
  const auto rescan = scans_to_recognise();
  const auto recognising = std::make_shared<RecognitionProgress>();
  // Files that ended a reader helper are not read again, even by a forced
  // scan or under another folder, until their size or time changes.
  std::optional<ReaderKillers> killers;  // read when a file is first about to be read
  const auto killed_reader = [&](const std::string& path, const FileMeta& meta) {
    if (!ReaderPool::reads_in_helper(path)) return false;
    if (!killers) killers = reader_killers();
    const auto known = killers->find(path);
    return known != killers->end() && std::fabs(known->second.meta.mtime - meta.mtime) < 1.0 &&
           known->second.meta.size == meta.size;
  };

  for (const auto& registered : store_.folders()) {
    // Named, not a structured binding, so that lambdas below may capture it.
    const std::string& folder = registered.first;
    const bool recursive = registered.second;
    if (cancel_.load()) {
      result.cancelled = true;
      break;
    }
    report({.phase = ScanPhase::kScanning, .message = "Looking through " + file_name(folder)});
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      result.errors.push_back("Folder is missing: " + folder);
      continue;
    }
    std::vector<Unlisted> unlisted;
    const std::vector<std::string> candidates = _candidate_files(folder, recursive, &unlisted);
    auto stored = store_.paths_in_folder(folder);
    // What is stored under a directory that could not be listed stays: its
    // files are not known to be gone.
    for (const Unlisted& u : unlisted) {
      note_error("Cannot list the folder " + utf8::sanitize(u.dir) + ": " + std::strerror(u.error));
      const std::string prefix = u.dir.ends_with('/') ? u.dir : u.dir + "/";
      std::erase_if(stored,
                    [&prefix](const auto& entry) { return entry.first.starts_with(prefix); });
    }
    bool walked_all = true;
    const auto total = static_cast<std::int64_t>(candidates.size());

    // Files are read, split and counted on worker threads a few files ahead of
    // this loop, which alone writes to the store and reports, in walk order:
    // progress, counts and stored rows are those of reading one file after the
    // other. What the loop decides about a file rests on the size and time
    // read when the file was looked ahead at.
    // Only the candidates from the current one to the farthest looked at are
    // held: a folder may hold hundreds of thousands of files.
    std::deque<Ahead> window;
    std::size_t window_start = 0;
    const auto ahead = [&](std::size_t i) -> Ahead& {
      while (window_start + window.size() <= i) window.emplace_back();
      return window[i - window_start];
    };
    std::size_t next = 0;
    std::size_t in_flight = 0;
    std::int64_t bytes_in_flight = 0;
    const auto verdict = [&](const std::string& path, const FileMeta& meta, std::uint64_t limit) {
      const auto known = stored.find(path);
      return judge_file(path, meta, limit, known == stored.end() ? nullptr : &known->second,
                        force || rescan.contains(path));
    };
    // Looks at a candidate once: its size and time, and whether to read it.
    const auto examine = [&](std::size_t i, std::uint64_t limit) {
      Ahead& a = ahead(i);
      if (a.examined) return a.wanted;
      a.examined = true;
      a.meta = file_meta(candidates[i]);
      a.limit = limit;
      a.wanted = a.meta && verdict(candidates[i], *a.meta, limit) == FileVerdict::kRead &&
                 !killed_reader(candidates[i], *a.meta);
      // A small archive may unpack to the whole size limit: it is planned for
      // by what its directory declares, which its reader holds it to.
      if (a.wanted) {
        a.cost = std::max<std::int64_t>(
            a.meta->size, static_cast<std::int64_t>(packaged_read_bound(candidates[i], limit)));
      }
      return a.wanted;
    };
    // Files costly to read (PDF) are read in the background well ahead, while
    // the store is busy with the cheap ones before them, so they do not all
    // wait for reading at the end of a folder.
    std::size_t far = 0;
    std::int64_t far_bytes = 0;
    // Shared with the jobs, which may outlive this scan when it is cancelled.
    const auto ready_text = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto pool = [&]() -> Workers& {
      if (!workers) workers.emplace(Workers::for_this_machine());
      return *workers;
    };
    const auto look_ahead = [&](std::size_t current) {
      const std::uint64_t limit = max_bytes();
      while (next < candidates.size()) {
        const bool due = next <= current;
        if (!due && in_flight >= kMaxAhead) break;
        const std::size_t i = next;
        Ahead& a = ahead(i);
        if (!examine(i, limit) || a.extracted.valid()) {
          ++next;
          continue;
        }
        // A file that does not fit beside those in flight waits until they are
        // stored: the passages and counts of a large file take ten times its
        // size, and two of them at once made the scan's peak.
        if (!due && bytes_in_flight + a.cost > kBytesAhead) break;
        ++next;
        a.prepared =
            pool().submit([this, path = candidates[i], folder, meta = *a.meta, limit, readers,
                           recognising] {
              return _prepare_file(path, folder, meta, limit, *readers, recognising);
            });
        ++in_flight;
        bytes_in_flight += a.cost;
      }
      for (far = std::max(far, next); far < candidates.size() && far_bytes < kFarBytes; ++far) {
        if (!costly_to_read(candidates[far]) || !examine(far, limit)) continue;
        Ahead& a = ahead(far);
        a.extracted = pool().submit(
            [this, path = candidates[far], folder, meta = *a.meta, limit, ready_text, readers,
             recognising] {
              ReadAhead r;
              Extracted ex = readers->extract(path, extract_options(path, limit, recognising));
              std::int64_t text = 0;
              for (const Block& b : ex.blocks) text += static_cast<std::int64_t>(b.text.size());
              if (ready_text->fetch_add(text) + text > kReadyText) {
                ready_text->fetch_sub(text);
                r.extracted = std::move(ex);
                return r;
              }
              try {
                r.prepared = _prepare_extracted(std::move(ex), path, folder, meta, limit);
              } catch (...) {
                ready_text->fetch_sub(text);
                throw;
              }
              r.held = text;
              return r;
            },
            true);
        far_bytes += a.meta->size;
      }
    };
    // Waits for the file at `path` being read; another thread of this process
    // may want to write meanwhile. The pages of a scan being recognised show
    // in the progress.
    const auto wait_for = [&](auto& future, const std::string& path, const Progress& reading) {
      std::optional<RecognitionProgress::Pages> shown;
      const auto show_recognition = [&] {
        const auto pages = recognising->get(path);
        if (!pages || pages == shown) return;
        shown = pages;
        Progress p = reading;
        p.message = "Recognising page " + std::to_string(pages->first) + " of " +
                    std::to_string(pages->second) + " of " + reading.filename;
        report(p);
      };
      while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        batch.yield_to_writers();
        show_recognition();
      }
      show_recognition();
      recognising->forget(path);
      return future.get();
    };
    const auto take = [&](Ahead& a, const std::string& path, const Progress& reading) {
      if (a.prepared.valid()) {
        --in_flight;
        bytes_in_flight -= a.cost;
        return wait_for(a.prepared, path, reading);
      }
      if (a.extracted.valid()) {
        far_bytes -= a.meta->size;
        ReadAhead r = wait_for(a.extracted, path, reading);
        if (r.prepared) {
          ready_text->fetch_sub(r.held);
          return std::move(*r.prepared);
        }
        return _prepare_extracted(std::move(*r.extracted), path, folder, *a.meta, a.limit);
      }
      return _prepare_file(path, folder, *a.meta, a.limit, *readers, recognising);
    };

    for (std::int64_t count = 1; count <= total; ++count) {
      if (cancel_.load()) {
        result.cancelled = true;
        walked_all = false;
        break;
      }
      const auto index = static_cast<std::size_t>(count - 1);
      const std::string& path = candidates[index];
      while (window_start < index) {
        window.pop_front();
        ++window_start;
      }
      look_ahead(index);
      Ahead& a = ahead(index);
      if (!a.meta) continue;
      const FileMeta& meta = *a.meta;
      const std::string name = file_name(path);
      const Progress reading{
          .phase = ScanPhase::kReading, .current = count, .total = total, .filename = utf8::sanitize(name)};
      report(reading);
      switch (verdict(path, meta, a.limit)) {
        case FileVerdict::kTooLarge:
          ++result.failed;
          continue;
        case FileVerdict::kUnchanged:
          ++result.unchanged;
          continue;
        case FileVerdict::kBadName:
          ++result.failed;
          note_error(utf8::sanitize(name) + ": file name is not valid UTF-8");
          continue;
        case FileVerdict::kRead:
          break;
      }
      if (killed_reader(path, meta)) {
        ++result.failed;
        note_error(name + ": " + killers->at(path).error);
        continue;
      }
      // A folder removed while this scan runs must not get documents back.
      if (!folder_registered(folder)) {
        walked_all = false;
        break;
      }
      const StoreOutcome outcome = store_file(
          store_, path, meta, [&] { return take(a, path, reading); },
          result.errors.size() < kMaxErrors);
      if (outcome.cancelled) {
        result.cancelled = true;
        walked_all = false;
        break;
      }
      if (outcome.folder_gone) {
        walked_all = false;  // the folder was removed meanwhile
        break;
      }
      if (outcome.error && outcome.error->starts_with(kReaderStopped)) {
        if (!killers) killers = reader_killers();
        (*killers)[path] = {meta, *outcome.error};
      }
      if (outcome.failed) {
        ++result.failed;
        if (outcome.reason) note_error(name + ": " + *outcome.reason);
      } else if (stored.contains(path)) {
        ++result.updated;
      } else {
        ++result.added;
      }
    }
    if (!walked_all) {
      if (result.cancelled) break;
      continue;
    }
    // Every candidate was looked at: what else is stored has gone.
    for (const std::string& path : candidates) stored.erase(path);
    for (const auto& [path, meta] : stored) {
      if (const auto doc = store_.document_by_path(path)) {
        store_.delete_document(doc->id);
        ++result.removed;
      }
    }
    // Noted inside the batch, so the note and the scan's writes stand or fall together.
    store_.note_folder_checked(
        folder,
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  batch.commit();
  // Building the deferred indexes of a large first scan takes a while.
  if (batch.deferred_postings() >= kLongIndexBuild) {
    report({.phase = ScanPhase::kScanning, .message = "Finishing the index"});
  }
  batch.finish();
  // Documents of folders removed during this scan, whose deletion it took over.
  store_.delete_unregistered_documents();
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report({.phase = result.cancelled ? ScanPhase::kCancelled : ScanPhase::kDone, .message = result.summary_line()});
  return result;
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

using StoredMeta = std::pair<double, std::int64_t>;

bool lies_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) &&
         (dir.ends_with('/') || path[dir.size()] == '/');
}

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
        std::vector<Library::Unlisted> unlisted;
        out = lib_._candidate_files(dir, dir == folder_ ? recursive_ : true, &unlisted);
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
        lib_.store(), path, *meta, [&] { return lib_._prepare_file(path, folder_, *meta, limit_, readers_); },
        true);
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

bool Library::_walks_directory(const std::string& folder, bool recursive, const std::string& dir) {
  if (dir == folder) return true;
  const auto parts = parts_below(folder, dir);
  return parts && walk_enters(*parts, parts->size(), recursive,
                              setting_bool(*config(), "skip_hidden", true));
}

std::vector<std::string> Library::_walked_directories(const std::string& dir) {
  const bool skip_hidden = setting_bool(*config(), "skip_hidden", true);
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
  const bool skip_hidden = setting_bool(*config(), "skip_hidden", true);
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
