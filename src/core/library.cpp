// Library construction, folders and the scan.

#include "core/library.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <unordered_map>

#include "core/chunk.h"
#include "core/error.h"
#include "core/extract.h"
#include "core/lazy_library.h"
#include "core/process_memory.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/workers.h"

namespace tarnwick::core {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::size_t kMaxErrors = 25;
// Postings beyond which building deferred indexes takes a noticeable time.
constexpr std::int64_t kLongIndexBuild = 1'000'000;
// How far the scan reads ahead of the store: files being read at once, and
// their bytes (the file due next is always read, whatever its size).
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
  fail("OSError", "SHA-256 is not available: " + why);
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

enum class EntryKind { kFile, kOtherFile, kDirectory, kLinkToDirectory };

// What a directory entry is for the walk: a real directory is walked, a link
// to a directory is ignored, a regular file or a link to one is a file, and
// anything else (a broken link, a pipe, a device) is a file only to a
// recursive walk.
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
// cannot be listed completely. With `regular_only`, broken links, pipes and
// devices are left out of the files.
std::optional<Listing> list_directory(const std::string& dir, bool regular_only) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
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
        break;
    }
  }
  const int err = errno;
  ::closedir(d);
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

const std::set<std::string, std::less<>>& SKIP_DIRS() {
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
    if (!fs::exists(path, ec)) fail("FileNotFound", "No such file: " + path.string());
    fail("OSError", "Cannot read " + path.string());
  }
  const auto free_context = [](EVP_MD_CTX* c) { crypto::EVP_MD_CTX_free(c); };
  std::unique_ptr<EVP_MD_CTX, decltype(free_context)> ctx(crypto::EVP_MD_CTX_new(), free_context);
  if (!ctx || crypto::EVP_DigestInit_ex(ctx.get(), crypto::EVP_sha256(), nullptr) != 1) {
    fail("OSError", "SHA-256 is not available");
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
  if (in.bad()) fail("OSError", "Cannot read " + path.string());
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
  store_.add_folder(resolved, recursive);
  return true;
}

int Library::remove_folder(const std::string& path) {
  return static_cast<int>(store_.remove_folder(path));
}

void Library::cancel() { cancel_.store(true); }

bool Library::folder_registered(const std::string& folder) {
  for (const auto& [path, recursive] : store_.folders()) {
    if (path == folder) return true;
  }
  return false;
}

std::vector<std::string> Library::_candidate_files(const std::string& folder, bool recursive) {
  const bool skip_hidden = setting_bool(*config(), "skip_hidden", true);
  std::vector<std::string> out;
  const auto take_files = [&](const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (skip_hidden && is_hidden(name)) continue;
      if (!is_supported(name)) continue;
      out.push_back(join(dir, name));
    }
  };
  if (!recursive) {
    // Only the folder's files and links to files: a broken link here is no
    // file, so the document stored for it goes once its target is gone.
    const auto listing = list_directory(folder, true);
    if (!listing) fail("OSError", "Cannot list the folder " + folder);
    take_files(folder, listing->files);
    return out;
  }
  // Depth-first, a directory's files before its subdirectories', without
  // sorting: the order is the operating system's.
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const auto listing = list_directory(dir, false);
    if (!listing) continue;
    take_files(dir, listing->files);
    for (auto it = listing->subdirs.rbegin(); it != listing->subdirs.rend(); ++it) {
      if (SKIP_DIRS().contains(*it)) continue;
      if (skip_hidden && is_hidden(*it)) continue;
      stack.push_back(join(dir, *it));
    }
  }
  return out;
}

Library::PreparedFile Library::_prepare_file(const std::string& path, const std::string& folder,
                                             const FileMeta& meta, std::uint64_t limit) const {
  return _prepare_extracted(extract(path, limit), path, folder, meta, limit);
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
  const PreparedFile prepared = _prepare_file(path, folder, meta, max_bytes());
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
  std::future<Library::PreparedFile> prepared;  // valid when it is being read
  std::future<ReadAhead> extracted;             // valid when read in the background
};

// Formats that take far longer to read than their passages take to store.
bool costly_to_read(const std::string& path) { return path_extension(path) == ".pdf"; }

}  // namespace

ScanResult Library::scan(const ProgressFn& progress, bool force) {
  std::unique_lock lock(scan_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ScanResult busy;
    busy.errors.push_back("A scan is already running.");
    return busy;
  }
  cancel_.store(false);
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;
  Store::WriteBatch batch(store_);
  // A first scan stores every posting; growing the postings indexes one row at
  // a time took most of its time. Failing to defer them only costs speed.
  try {
    batch.defer_indexes();
  } catch (const Error&) {
  }
  std::optional<Workers> workers;  // started when the first file needs reading
  const auto report = [&progress](Progress p) {
    if (progress) progress(p);
  };
  const auto note_error = [&result](std::string text) {
    if (result.errors.size() < kMaxErrors) result.errors.push_back(std::move(text));
  };

  for (const auto& registered : store_.folders()) {
    // Named, not a structured binding, so that lambdas below may capture it.
    const std::string& folder = registered.first;
    const bool recursive = registered.second;
    if (cancel_.load()) {
      result.cancelled = true;
      break;
    }
    report({.phase = "scanning", .message = "Looking through " + file_name(folder)});
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      result.errors.push_back("Folder is missing: " + folder);
      continue;
    }
    const std::vector<std::string> candidates = _candidate_files(folder, recursive);
    auto stored = store_.paths_in_folder(folder);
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
    const auto unchanged = [&](const std::string& path, const FileMeta& meta) {
      const auto known = stored.find(path);
      return !force && known != stored.end() &&
             std::fabs(known->second.first - meta.mtime) < 1.0 &&
             known->second.second == meta.size;
    };
    // Looks at a candidate once: its size and time, and whether to read it.
    const auto examine = [&](std::size_t i, std::uint64_t limit) {
      Ahead& a = ahead(i);
      if (a.examined) return a.wanted;
      a.examined = true;
      a.meta = file_meta(candidates[i]);
      a.limit = limit;
      a.wanted = a.meta && static_cast<std::uint64_t>(a.meta->size) <= limit &&
                 !unchanged(candidates[i], *a.meta) && utf8::valid(candidates[i]);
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
        if (!due && bytes_in_flight + a.meta->size > kBytesAhead) break;
        ++next;
        a.prepared = pool().submit([this, path = candidates[i], folder, meta = *a.meta, limit] {
          return _prepare_file(path, folder, meta, limit);
        });
        ++in_flight;
        bytes_in_flight += a.meta->size;
      }
      for (far = std::max(far, next); far < candidates.size() && far_bytes < kFarBytes; ++far) {
        if (!costly_to_read(candidates[far]) || !examine(far, limit)) continue;
        Ahead& a = ahead(far);
        a.extracted = pool().submit(
            [this, path = candidates[far], folder, meta = *a.meta, limit, ready_text] {
              ReadAhead r;
              Extracted ex = extract(path, limit);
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
    // Waits for a file being read; another thread of this process may want to
    // write meanwhile.
    const auto wait_for = [&](auto& future) {
      while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        batch.yield_to_writers();
      }
      return future.get();
    };
    const auto take = [&](Ahead& a, const std::string& path) {
      if (a.prepared.valid()) {
        --in_flight;
        bytes_in_flight -= a.meta->size;
        return wait_for(a.prepared);
      }
      if (a.extracted.valid()) {
        far_bytes -= a.meta->size;
        ReadAhead r = wait_for(a.extracted);
        if (r.prepared) {
          ready_text->fetch_sub(r.held);
          return std::move(*r.prepared);
        }
        return _prepare_extracted(std::move(*r.extracted), path, folder, *a.meta, a.limit);
      }
      return _prepare_file(path, folder, *a.meta, a.limit);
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
      report({.phase = "reading", .current = count, .total = total,
              .filename = utf8::sanitize(name)});
      if (static_cast<std::uint64_t>(meta.size) > a.limit) {
        ++result.failed;
        continue;
      }
      if (unchanged(path, meta)) {
        ++result.unchanged;
        continue;
      }
      // Stored text must be valid UTF-8; such a name cannot be kept faithfully.
      if (!utf8::valid(path)) {
        ++result.failed;
        note_error(utf8::sanitize(name) + ": file name is not valid UTF-8");
        continue;
      }
      // A folder removed while this scan runs must not get documents back.
      if (!folder_registered(folder)) {
        walked_all = false;
        break;
      }
      bool failed = false;
      try {
        {
          const PreparedFile prepared = take(a, path);
          store_.upsert_document(prepared.doc);
          failed = prepared.failed;
        }
        if (meta.size >= kLargeFile) give_back_freed_memory();
      } catch (const Error& e) {
        // The file went away or became unreadable between being read and being
        // hashed: one bad file must not end the scan of thousands.
        if (e.kind() != "FileNotFound" && e.kind() != "OSError") throw;
        ++result.failed;
        note_error(name + ": " + e.what());
        continue;
      }
      if (failed) {
        ++result.failed;
        if (result.errors.size() < kMaxErrors) {
          const auto doc = store_.document_by_path(path);
          note_error(name + ": " + (doc && doc->error ? *doc->error : std::string("unreadable")));
        }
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
    report({.phase = "scanning", .message = "Finishing the index"});
  }
  batch.finish();
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report({.phase = result.cancelled ? "cancelled" : "done", .message = result.summary_line()});
  return result;
}

}  // namespace tarnwick::core
