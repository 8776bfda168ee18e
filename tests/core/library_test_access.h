#pragma once
// Test-only access to the Library's internals that the scan and the watcher
// share (the walk, reading one file), so that tests can check them alone.

#include <cstddef>
#include <string>
#include <vector>

#include "core/library/library.h"

namespace tarnwick::core {

class LibraryTestAccess {
 public:
  // The folder's candidate files in walk order.
  static std::vector<std::string> candidate_files(Library& library, const std::string& folder,
                                                  bool recursive) {
    return library.candidate_files(folder, recursive);
  }
  // Reads, splits and stores one file: "indexed" or "failed".
  static std::string index_file(Library& library, const std::string& path,
                                const std::string& folder, const FileMeta& meta) {
    return library.index_file(path, folder, meta);
  }
  // Stores a document whose text passes `whole_text` bytes in slices of
  // `passages` passages.
  static void set_slicing(Library& library, std::size_t whole_text, std::size_t passages) {
    library.slicing_ = {.whole_text = whole_text, .passages = passages};
  }
};

}  // namespace tarnwick::core
