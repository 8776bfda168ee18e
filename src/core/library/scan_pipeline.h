#pragma once
// ScanPipeline: one run of Library::scan, internal to the library folder.
//
// For each registered folder it walks the folder for candidate files, judges
// each by its size and time against what is stored, reads the wanted ones on
// worker threads a few files ahead (and costly ones, PDFs, well ahead in the
// background), stores them one after the other on the calling thread in walk
// order, and finally drops what has gone from disk. Progress, counts and
// stored rows are those of reading one file after the other; the budgets
// below only bound how much is read ahead at once.
//
// Owned by the Library::scan call that runs it, on that call's thread, with the
// Library's scan lock held; used once. The reading jobs run on the pipeline's
// own workers, which end (dropping unstarted jobs) with the pipeline.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/file_lock.h"
#include "core/base/workers.h"
#include "core/library/library.h"
#include "core/library/scan_rules.h"
#include "core/readers/extract.h"
#include "core/readers/recognition_progress.h"

namespace tarnwick::core {

class ScanPipeline {
 public:
  // Takes the index lock shared, so that changes seen by the watcher wait
  // while the scan runs. `progress` may be empty.
  ScanPipeline(Library& library, const ProgressFn& progress, bool force);
  ScanPipeline(const ScanPipeline&) = delete;
  ScanPipeline& operator=(const ScanPipeline&) = delete;

  // Scans every registered folder and returns the outcome. Database failures
  // and unconvertible settings propagate.
  ScanResult run();

 private:
  // A costly file read in the background: split and counted too when its
  // text fits in what may be held ready (then `held` bytes of it count
  // against that).
  struct ReadAhead {
    std::optional<Extracted> extracted;
    std::optional<PreparedFile> prepared;
    std::int64_t held = 0;
  };

  // One candidate file as the look-ahead found it.
  struct Ahead {
    bool examined = false;
    bool wanted = false;                 // to be read and stored
    std::optional<FileMeta> meta;        // absent: not a regular file, or gone
    std::uint64_t limit = 0;             // the size limit in force then
    std::int64_t cost = 0;               // bytes its reading may hold: unpacked, for archives
    std::future<PreparedFile> prepared;  // valid when it is being read
    std::future<ReadAhead> extracted;    // valid when read in the background
  };

  // The walk of one folder, with what is read ahead of the store and the
  // budgets that bound it.
  struct FolderWalk {
    // Declared, so that std::optional sees a default constructor inside the
    // enclosing class (some compilers do not while the members' initializers wait).
    FolderWalk() {}
    std::string folder;
    std::vector<std::string> candidates;
    std::unordered_map<std::string, StoredMeta> stored;  // path -> what is stored
    bool walked_all = true;                              // every candidate was looked at

    // Only the candidates from the current one to the farthest looked at are
    // held: a folder may hold hundreds of thousands of files.
    std::deque<Ahead> window;
    std::size_t window_start = 0;
    std::size_t next = 0;  // the first candidate not yet handed to a reader

    // Files being read for the store, and the bytes their reading may hold.
    std::size_t in_flight = 0;
    std::int64_t bytes_in_flight = 0;
    // Costly files read in the background: how far, and their bytes.
    std::size_t far = 0;
    std::int64_t far_bytes = 0;
    // Bytes of text of those split and counted in the background. Shared
    // with the jobs, which may outlive the walk when the scan is cancelled.
    std::shared_ptr<std::atomic<std::int64_t>> ready_text =
        std::make_shared<std::atomic<std::int64_t>>(0);
  };

  // Scans one folder; false when the scan stops here (cancelled).
  bool scan_folder(const std::string& folder, bool recursive);
  // The walk: the folder's candidates and what is stored for it, with the
  // directories that could not be listed noted and their documents kept.
  void walk(const std::string& folder, bool recursive);
  // Looks at candidate `i` once: its size and time, and whether to read it.
  bool judge(std::size_t i, std::uint64_t limit);
  FileVerdict verdict(const std::string& path, const FileMeta& meta, std::uint64_t limit) const;
  // Whether the file ended a reader helper before and has not changed since.
  bool killed_reader(const std::string& path, const FileMeta& meta);
  // Starts reading the candidates ahead of `current` as the budgets allow
  // (the one due now always), and costly ones in the background beyond.
  void read_ahead(std::size_t current);
  void read_costly_ahead(std::uint64_t limit);
  // The candidate `a` at `path` read: taken from its read-ahead, or read now.
  PreparedFile read(Ahead& a, const std::string& path, const Progress& reading);
  // Waits for a reading job, yielding the store to other writers and showing
  // the pages of a scan being recognised.
  template <typename Result>
  Result wait_for(std::future<Result>& future, const std::string& path, const Progress& reading);
  // Reports, judges, reads and stores candidate number `count` (from 1); false
  // when the walk of the folder ends here.
  bool store(std::int64_t count);
  // What is stored for the folder but was not found has gone.
  void finish_folder();
  // Commits, builds deferred indexes and reports the outcome.
  void finish();

  Ahead& ahead(std::size_t i);
  Workers& pool();
  void report(const Progress& p) const;
  void note_error(std::string text);

  Library& library_;
  const ProgressFn& progress_;
  const bool force_;
  const std::optional<FileLock> index_lock_;
  const std::chrono::steady_clock::time_point start_;
  ScanResult result_;
  std::optional<Store::WriteBatch> batch_;
  // Reader helpers, started as files need them and ended with the scan;
  // shared with the reading jobs.
  std::shared_ptr<ReaderPool> readers_;
  std::optional<Workers> workers_;  // started when the first file needs reading
  // Scans skipped for want of text, read again once their pages are recognised.
  std::set<std::string, std::less<>> rescan_;
  std::shared_ptr<RecognitionProgress> recognising_ = std::make_shared<RecognitionProgress>();
  // Files that ended a reader helper are not read again, even by a forced
  // scan or under another folder, until their size or time changes. Read when
  // a file is first about to be read.
  std::optional<Library::ReaderKillers> killers_;
  std::optional<FolderWalk> walk_;  // the folder being scanned
};

}  // namespace tarnwick::core
