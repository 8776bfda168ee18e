#pragma once
// The per-file rules that a scan and applying changes seen on disk share: a
// file's size and time, what to do with it before reading it, and storing
// what reading it gave. Internal to the library folder. Free functions
// without state of their own; each may be called from any thread, and
// store_file from the thread that writes to the store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/library/library.h"
#include "core/store/store.h"

namespace tarnwick::core {

// A file read, split and counted, ready to be stored.
struct PreparedFile {
  DocumentInput doc;
  bool failed = false;  // nothing readable: stored as "skipped" with its error
};

// A directory of the walk that could not be listed, with the error number.
struct Unlisted {
  std::string dir;
  int error = 0;
};

// The last component of a path.
std::string file_name(const std::string& path);

// Size and modification time following links, or nothing when they cannot be
// read. Only regular files qualify: a pipe or device with a document's name
// would block or never end when read.
std::optional<FileMeta> file_meta(const std::string& path);

// (mtime, size) as stored for a document.
using StoredMeta = std::pair<double, std::int64_t>;

// What to do with a candidate whose size and time were read, before reading it.
enum class FileVerdict { kTooLarge, kUnchanged, kBadName, kRead };

// The verdict for the file at `path`. `stored` is what is stored for it under
// the folder being walked, if anything. A time less than a second off counts
// as unchanged (file systems with coarse times), unless `exact_time`: a file
// the system reported written is unchanged only when its time is exactly the
// stored one, so that a second save within the same second is not lost.
FileVerdict judge_file(const std::string& path, const FileMeta& meta, std::uint64_t limit,
                       const StoredMeta* stored, bool force, bool exact_time = false);

// How storing one file went: failed with the reason (looked up only when
// `want_reason`), or stored readable.
struct StoreOutcome {
  bool failed = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;  // the stored document's error, when it failed to read
  bool folder_gone = false;          // its folder was removed meanwhile: nothing stored
  bool cancelled = false;            // a cancel cut its reading short: nothing stored
};

// Stores what `read` gives for a file of size and time `meta`. A file that vanished or
// became unreadable meanwhile, or that no reader helper could take, is
// reported failed with nothing stored, so that the next scan reads it again;
// other failures (the database's) propagate.
StoreOutcome store_file(Store& store, const FileMeta& meta,
                        const std::function<PreparedFile()>& read, bool want_reason);

}  // namespace tarnwick::core
