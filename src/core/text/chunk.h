#pragma once
// The passage chunker: splits the blocks a reader produced into passages, the
// unit that is indexed, ranked, cited and shown. Passages end only between
// paragraphs and carry the nearest heading above them and their block's page;
// within a block, each passage after the first starts with a short tail of the
// one before, so text lying across a boundary is found whole somewhere.
//
// Pure functions, thread-safe, never fail. Lengths count code points; text that
// is not well-formed UTF-8 is read with each bad byte as U+FFFD, so passage
// texts and headings are always well-formed.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/types.h"

namespace tarnwick::core {

// A passage is flushed before it would grow beyond this many code points.
inline constexpr std::size_t kTargetChars = 1100;
// An end-of-block remainder shorter than this joins the passage before it.
inline constexpr std::size_t kMinChars = 220;
// At most this many code points of a flushed passage start the next one.
inline constexpr std::size_t kOverlapChars = 180;

// The passages of one document's blocks, in order, with ordinals 0, 1, 2, ...
// Each text is non-empty with no white space at either end; a heading is at
// most 160 code points. No blocks, or blocks without text, give no passages.
std::vector<Chunk> chunk_blocks(const std::vector<Block>& blocks);

// The same passages handed to `take` one at a time, in order, as they are cut
// (each may be moved from), so that a large document's passages need not all
// be held at once. Only the passage cut last is held back, since a short end
// of the next block may still join it.
void for_each_chunk(const std::vector<Block>& blocks, const std::function<void(Chunk&)>& take);

// The heading a single line (no line feed) stands for, if any: a Markdown
// heading ("## Text ##" gives "Text"; one to six "#" and white space) or a
// line of 4 to 71 ASCII capitals, digits, spaces and , ' & / - starting with a
// capital and holding at most ten words. Cut to 160 code points.
std::optional<std::string> heading_of_line(std::string_view line);

// The paragraphs of a block's text: pieces between blank lines (lines of white
// space count as blank), stripped, empty ones dropped. A piece longer than
// 2 x kTargetChars is re-packed from its sentences into paragraphs below
// kTargetChars; a single sentence stays whole up to 2 x kTargetChars, and a
// longer one is cut at white space into pieces of at most kTargetChars (cut
// hard when it has no white space there), so no passage grows without bound.
std::vector<std::string> split_paragraphs(std::string_view text);

// The overlap that starts the next passage: the whole text when it has at most
// `chars` code points, else its last `chars` code points from just after their
// first space (all of them when they hold no space).
std::string tail_chars(std::string_view text, std::size_t chars);

}  // namespace tarnwick::core
