#pragma once
// Records shared between the readers, the chunker and the store. Plain values.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace tarnwick::core {

// One run of extracted text with the 1-based page or slide it came from; the
// page is absent for formats without pages.
struct Block {
  std::string text;
  std::optional<int> page;

  bool operator==(const Block&) const = default;
};

// The result of reading one file. When `error` is present there are no blocks.
// No blocks and no error means a readable file without text.
struct Extracted {
  std::string title;
  std::vector<Block> blocks;
  std::optional<std::string> error;

  // Total length of all block texts, in code points.
  std::size_t char_count() const {
    std::size_t n = 0;
    for (const Block& b : blocks) n += utf8::length(b.text);
    return n;
  }

  bool operator==(const Extracted&) const = default;
};

// One passage as produced by the chunker.
struct Chunk {
  std::string text;
  int ordinal = 0;  // 0-based within its document
  std::optional<std::string> heading;  // at most 160 code points
  std::optional<int> page;

  bool operator==(const Chunk&) const = default;
};

}  // namespace tarnwick::core
