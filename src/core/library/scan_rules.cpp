#include "core/library/scan_rules.h"

#include <sys/stat.h>

#include <cmath>

#include "core/base/error.h"
#include "core/base/process_memory.h"
#include "core/base/utf8.h"
#include "core/readers/pdf_errors.h"

namespace tarnwick::core {
namespace {

// Files whose passages and counts take tens of megabytes once read.
constexpr std::int64_t kLargeFile = 1'048'576;

}  // namespace

std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<FileMeta> file_meta(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileMeta{static_cast<std::int64_t>(st.st_size),
                  static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

FileVerdict judge_file(const std::string& path, const FileMeta& meta, std::uint64_t limit,
                       const StoredMeta* stored, bool force, bool exact_time) {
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

StoreOutcome store_file(Store& store, const FileMeta& meta,
                        const std::function<PreparedFile()>& read, bool want_reason) {
  StoreOutcome outcome;
  try {
    {
      PreparedFile prepared = read();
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
    // A cancel stopped the writing of a document given in slices: its
    // earlier version stays, and the next scan reads it again.
    if (e.kind() == ErrorKind::kCancelled) return {.cancelled = true};
    // The file went away or became unreadable between being read and being
    // hashed, or no reader helper could start: one bad file must not end the
    // scan of thousands, and nothing is stored, so the next scan reads it again.
    if (e.kind() != ErrorKind::kFileNotFound && e.kind() != ErrorKind::kOSError &&
        e.kind() != ErrorKind::kReaderUnavailable) {
      throw;
    }
    return {.failed = true, .reason = e.what()};
  }
  if (outcome.failed && want_reason) outcome.reason = outcome.error;
  return outcome;
}

}  // namespace tarnwick::core
