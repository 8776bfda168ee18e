#include "core/library/scan_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/readers/extract.h"
#include "core/readers/reader_pool.h"

namespace tarnwick::core {
namespace {

constexpr std::size_t kMaxErrors = 25;
// Postings beyond which building deferred indexes takes a noticeable time.
constexpr std::int64_t kLongIndexBuild = 1'000'000;
// How far the scan reads ahead of the store: files being read at once, and
// their bytes, uncompressed for packaged files (the file due next is always
// read, whatever its size).
constexpr std::size_t kMaxAhead = 4;
constexpr std::int64_t kBytesAhead = 4 * 1'048'576;
// Bytes of costly files (see costly_to_read) read in the background beyond that.
constexpr std::int64_t kFarBytes = 48 * 1'048'576;
// Bytes of text of those files also split and counted in the background (their
// passages and counts take about four times that): otherwise the writing thread
// splits and counts them itself when it comes to them.
constexpr std::int64_t kReadyText = 4 * 1'048'576;

// Formats that take far longer to read than their passages take to store.
bool costly_to_read(const std::string& path) { return path_extension(path) == ".pdf"; }

}  // namespace

ScanPipeline::ScanPipeline(Library& library, const ProgressFn& progress, bool force)
    : library_(library),
      progress_(progress),
      force_(force),
      index_lock_(FileLock::shared(index_lock_path(library.store_.db_path()))),
      start_(std::chrono::steady_clock::now()) {}

ScanResult ScanPipeline::run() {
  Store& store = library_.store_;
  // Documents of a folder removed while a scan ran, or by a process that
  // ended halfway through a removal.
  store.delete_unregistered_documents();
  batch_.emplace(store);
  // A first scan stores every posting; growing the postings indexes one row at
  // a time took most of its time. Failing to defer them only costs speed.
  try {
    batch_->defer_indexes();
  } catch (const Error&) {
  }
  readers_ = std::make_shared<ReaderPool>(library_.reader_options());
  rescan_ = library_.scans_to_recognise();
  for (const auto& [folder, recursive] : store.folders()) {
    const bool go_on = scan_folder(folder, recursive);
    walk_.reset();
    if (!go_on) break;
  }
  finish();
  return result_;
}

bool ScanPipeline::scan_folder(const std::string& folder, bool recursive) {
  if (library_.cancel_.load()) {
    result_.cancelled = true;
    return false;
  }
  report({.phase = ScanPhase::kScanning, .message = "Looking through " + file_name(folder)});
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    result_.errors.push_back("Folder is missing: " + folder);
    return true;
  }
  walk(folder, recursive);
  const auto total = static_cast<std::int64_t>(walk_->candidates.size());
  for (std::int64_t count = 1; count <= total; ++count) {
    if (!store(count)) break;
  }
  if (!walk_->walked_all) return !result_.cancelled;
  finish_folder();
  return true;
}

void ScanPipeline::walk(const std::string& folder, bool recursive) {
  walk_.emplace();
  FolderWalk& w = *walk_;
  w.folder = folder;
  std::vector<Unlisted> unlisted;
  w.candidates = library_.candidate_files(folder, recursive, &unlisted);
  w.stored = library_.store_.paths_in_folder(folder);
  // What is stored under a directory that could not be listed stays: its
  // files are not known to be gone.
  for (const Unlisted& u : unlisted) {
    note_error("Cannot list the folder " + utf8::sanitize(u.dir) + ": " + std::strerror(u.error));
    const std::string prefix = u.dir.ends_with('/') ? u.dir : u.dir + "/";
    std::erase_if(w.stored,
                  [&prefix](const auto& entry) { return entry.first.starts_with(prefix); });
  }
}

FileVerdict ScanPipeline::verdict(const std::string& path, const FileMeta& meta,
                                  std::uint64_t limit) const {
  const auto known = walk_->stored.find(path);
  return judge_file(path, meta, limit, known == walk_->stored.end() ? nullptr : &known->second,
                    force_ || rescan_.contains(path));
}

bool ScanPipeline::killed_reader(const std::string& path, const FileMeta& meta) {
  if (!ReaderPool::reads_in_helper(path)) return false;
  if (!killers_) killers_ = library_.reader_killers();
  const auto known = killers_->find(path);
  return known != killers_->end() && std::fabs(known->second.meta.mtime - meta.mtime) < 1.0 &&
         known->second.meta.size == meta.size;
}

bool ScanPipeline::judge(std::size_t i, std::uint64_t limit) {
  Ahead& a = ahead(i);
  if (a.examined) return a.wanted;
  const std::string& path = walk_->candidates[i];
  a.examined = true;
  a.meta = file_meta(path);
  a.limit = limit;
  a.wanted = a.meta && verdict(path, *a.meta, limit) == FileVerdict::kRead &&
             !killed_reader(path, *a.meta);
  // A small archive may unpack to the whole size limit: it is planned for by
  // what its directory declares, which its reader holds it to.
  if (a.wanted) {
    a.cost = std::max<std::int64_t>(a.meta->size,
                                    static_cast<std::int64_t>(packaged_read_bound(path, limit)));
  }
  return a.wanted;
}

void ScanPipeline::read_ahead(std::size_t current) {
  FolderWalk& w = *walk_;
  const std::uint64_t limit = library_.max_bytes();
  while (w.next < w.candidates.size()) {
    const bool due = w.next <= current;
    if (!due && w.in_flight >= kMaxAhead) break;
    const std::size_t i = w.next;
    Ahead& a = ahead(i);
    if (!judge(i, limit) || a.extracted.valid()) {
      ++w.next;
      continue;
    }
    // A file that does not fit beside those in flight waits until they are
    // stored: the passages and counts of a large file take ten times its
    // size, and two of them at once made the scan's peak.
    if (!due && w.bytes_in_flight + a.cost > kBytesAhead) break;
    ++w.next;
    a.prepared =
        pool().submit([&library = library_, path = w.candidates[i], folder = w.folder,
                       meta = *a.meta, limit, readers = readers_, recognising = recognising_] {
          return library.prepare_file(path, folder, meta, limit, *readers, recognising);
        });
    ++w.in_flight;
    w.bytes_in_flight += a.cost;
  }
  read_costly_ahead(limit);
}

void ScanPipeline::read_costly_ahead(std::uint64_t limit) {
  // Files costly to read (PDF) are read in the background well ahead, while
  // the store is busy with the cheap ones before them, so they do not all
  // wait for reading at the end of a folder.
  FolderWalk& w = *walk_;
  for (w.far = std::max(w.far, w.next); w.far < w.candidates.size() && w.far_bytes < kFarBytes;
       ++w.far) {
    if (!costly_to_read(w.candidates[w.far]) || !judge(w.far, limit)) continue;
    Ahead& a = ahead(w.far);
    a.extracted = pool().submit(
        [&library = library_, path = w.candidates[w.far], folder = w.folder, meta = *a.meta, limit,
         ready_text = w.ready_text, readers = readers_, recognising = recognising_] {
          ReadAhead r;
          Extracted ex = readers->extract(path, library.extract_options(path, limit, recognising));
          std::int64_t text = 0;
          for (const Block& b : ex.blocks) text += static_cast<std::int64_t>(b.text.size());
          if (ready_text->fetch_add(text) + text > kReadyText) {
            ready_text->fetch_sub(text);
            r.extracted = std::move(ex);
            return r;
          }
          try {
            r.prepared = library.prepare_extracted(std::move(ex), path, folder, meta, limit);
          } catch (...) {
            ready_text->fetch_sub(text);
            throw;
          }
          r.held = text;
          return r;
        },
        true);
    w.far_bytes += a.meta->size;
  }
}

template <typename Result>
Result ScanPipeline::wait_for(std::future<Result>& future, const std::string& path,
                              const Progress& reading) {
  std::optional<RecognitionProgress::Pages> shown;
  const auto show_recognition = [&] {
    const auto pages = recognising_->get(path);
    if (!pages || pages == shown) return;
    shown = pages;
    Progress p = reading;
    p.message = "Recognising page " + std::to_string(pages->first) + " of " +
                std::to_string(pages->second) + " of " + reading.filename;
    report(p);
  };
  // Another thread of this process may want to write meanwhile.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    batch_->yield_to_writers();
    show_recognition();
  }
  show_recognition();
  recognising_->forget(path);
  return future.get();
}

PreparedFile ScanPipeline::read(Ahead& a, const std::string& path, const Progress& reading) {
  FolderWalk& w = *walk_;
  if (a.prepared.valid()) {
    --w.in_flight;
    w.bytes_in_flight -= a.cost;
    return wait_for(a.prepared, path, reading);
  }
  if (a.extracted.valid()) {
    w.far_bytes -= a.meta->size;
    ReadAhead r = wait_for(a.extracted, path, reading);
    if (r.prepared) {
      w.ready_text->fetch_sub(r.held);
      return std::move(*r.prepared);
    }
    return library_.prepare_extracted(std::move(*r.extracted), path, w.folder, *a.meta, a.limit);
  }
  return library_.prepare_file(path, w.folder, *a.meta, a.limit, *readers_, recognising_);
}

bool ScanPipeline::store(std::int64_t count) {
  FolderWalk& w = *walk_;
  if (library_.cancel_.load()) {
    result_.cancelled = true;
    w.walked_all = false;
    return false;
  }
  const auto index = static_cast<std::size_t>(count - 1);
  const std::string& path = w.candidates[index];
  while (w.window_start < index) {
    w.window.pop_front();
    ++w.window_start;
  }
  read_ahead(index);
  Ahead& a = ahead(index);
  if (!a.meta) return true;
  const FileMeta& meta = *a.meta;
  const std::string name = file_name(path);
  const Progress reading{.phase = ScanPhase::kReading,
                         .current = count,
                         .total = static_cast<std::int64_t>(w.candidates.size()),
                         .filename = utf8::sanitize(name)};
  report(reading);
  switch (verdict(path, meta, a.limit)) {
    case FileVerdict::kTooLarge:
      ++result_.failed;
      return true;
    case FileVerdict::kUnchanged:
      ++result_.unchanged;
      return true;
    case FileVerdict::kBadName:
      ++result_.failed;
      note_error(utf8::sanitize(name) + ": file name is not valid UTF-8");
      return true;
    case FileVerdict::kRead:
      break;
  }
  if (killed_reader(path, meta)) {
    ++result_.failed;
    note_error(name + ": " + killers_->at(path).error);
    return true;
  }
  // A folder removed while this scan runs must not get documents back.
  if (!library_.folder_registered(w.folder)) {
    w.walked_all = false;
    return false;
  }
  const StoreOutcome outcome = store_file(
      library_.store_, meta, [&] { return read(a, path, reading); },
      result_.errors.size() < kMaxErrors);
  if (outcome.cancelled) {
    result_.cancelled = true;
    w.walked_all = false;
    return false;
  }
  if (outcome.folder_gone) {
    w.walked_all = false;  // the folder was removed meanwhile
    return false;
  }
  if (outcome.error && outcome.error->starts_with(kReaderStopped)) {
    if (!killers_) killers_ = library_.reader_killers();
    (*killers_)[path] = {meta, *outcome.error};
  }
  if (outcome.failed) {
    ++result_.failed;
    if (outcome.reason) note_error(name + ": " + *outcome.reason);
  } else if (w.stored.contains(path)) {
    ++result_.updated;
  } else {
    ++result_.added;
  }
  return true;
}

void ScanPipeline::finish_folder() {
  FolderWalk& w = *walk_;
  Store& store = library_.store_;
  // Every candidate was looked at: what else is stored has gone.
  for (const std::string& path : w.candidates) w.stored.erase(path);
  for (const auto& [path, meta] : w.stored) {
    if (const auto doc = store.document_by_path(path)) {
      store.delete_document(doc->id);
      ++result_.removed;
    }
  }
  // Noted inside the batch, so the note and the scan's writes stand or fall together.
  store.note_folder_checked(
      w.folder,
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void ScanPipeline::finish() {
  batch_->commit();
  // Building the deferred indexes of a large first scan takes a while.
  if (batch_->deferred_postings() >= kLongIndexBuild) {
    report({.phase = ScanPhase::kScanning, .message = "Finishing the index"});
  }
  batch_->finish();
  // Documents of folders removed during this scan, whose deletion it took over.
  library_.store_.delete_unregistered_documents();
  result_.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  report({.phase = result_.cancelled ? ScanPhase::kCancelled : ScanPhase::kDone,
          .message = result_.summary_line()});
}

ScanPipeline::Ahead& ScanPipeline::ahead(std::size_t i) {
  FolderWalk& w = *walk_;
  while (w.window_start + w.window.size() <= i) w.window.emplace_back();
  return w.window[i - w.window_start];
}

Workers& ScanPipeline::pool() {
  if (!workers_) workers_.emplace(Workers::for_this_machine());
  return *workers_;
}

void ScanPipeline::report(const Progress& p) const {
  if (progress_) progress_(p);
}

void ScanPipeline::note_error(std::string text) {
  if (result_.errors.size() < kMaxErrors) result_.errors.push_back(std::move(text));
}

}  // namespace tarnwick::core
