// Passage lengths in blocks of consecutive ids, and the stamp that says whether
// they are up to date (see length_blocks.h).

#include "core/store/length_blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace tarnwick::core::store_detail {

namespace {

// One block's blob: kLengthBlockIds entries of four bytes each, so 1024 × 4 = 4096 bytes.
constexpr std::size_t kBlockBytes = static_cast<std::size_t>(kLengthBlockIds) * 4;

// The passage count and the sum of their lengths.
struct Totals {
  std::int64_t passages = 0;
  std::int64_t length = 0;
  bool operator==(const Totals&) const = default;
};

// Reads the single totals row (id 0). Without that row no stamp can be compared, so every caller
// treats the blocks as out of date.
std::optional<Totals> totals_now(Connection& c) {
  Stmt s(c, "SELECT passages, length FROM chunk_totals WHERE id = 0");
  if (!s.step()) return std::nullopt;
  return Totals{s.i64(0), s.i64(1)};
}

// The stamp is the totals as text, for example 3 passages of total length 120 give "3 120". It is
// compared as a whole string.
std::string stamp_text(const Totals& t) {
  return std::to_string(t.passages) + " " + std::to_string(t.length);
}

std::optional<std::string> stamp(Connection& c) {
  Stmt s(c, "SELECT v FROM meta WHERE k = 'length_blocks'");
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// What the stamp says when the blocks cannot hold the passages of `totals`.
constexpr std::string_view kUnusable = "unusable ";

// Without totals the stamp row is deleted, which reads as out of date. With usable false the text
// gets the kUnusable prefix, so read_stamp can tell "cannot hold" apart from "current".
void set_stamp(Connection& c, const std::optional<Totals>& totals, bool usable = true) {
  if (!totals) {
    Stmt(c, "DELETE FROM meta WHERE k = 'length_blocks'").run();
    return;
  }
  Stmt(c, "INSERT OR REPLACE INTO meta(k, v) VALUES ('length_blocks', ?)")
      .bind(1, (usable ? "" : std::string(kUnusable)) + stamp_text(*totals))
      .run();
}

// Ids index a table and lengths are stored as int32. A negative id or length, or a length above
// INT32_MAX, cannot be recorded.
bool fits(std::int64_t id, std::int64_t length) {
  return id >= 0 && length >= 0 && length <= std::numeric_limits<std::int32_t>::max();
}

// Writes the entry at id % 1024: id 2050 lands at entry 2, bytes 8 to 11, least significant byte
// first. A length of -1 writes 0xFF four times.
void put(std::string& block, std::int64_t id, std::int32_t length) {
  const auto at = static_cast<std::size_t>(id % kLengthBlockIds) * 4;
  const auto bits = static_cast<std::uint32_t>(length);
  for (std::size_t k = 0; k < 4; ++k) block[at + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
}

// Reads entry `index` back from little-endian bytes. It is used only on hosts that are not
// little-endian.
std::int32_t get(std::string_view block, std::size_t index) {
  std::uint32_t bits = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(block[index * 4 + k])) << (8 * k);
  }
  return static_cast<std::int32_t>(bits);
}

// A block with no passage in it: every entry -1.
std::string empty_block() { return std::string(kBlockBytes, '\xFF'); }

// A missing row, or a blob of the wrong size, starts from an all -1 block, so that row is
// rewritten rather than read.
std::string stored_block(Connection& c, std::int64_t block) {
  Stmt s(c, "SELECT lengths FROM chunk_length_blocks WHERE block = ?");
  s.bind(1, block);
  if (s.step()) {
    const std::string_view blob = s.blob(0);
    if (blob.size() == kBlockBytes) return std::string(blob);
  }
  return empty_block();
}

void store_block(Connection& c, std::int64_t block, const std::string& lengths) {
  Stmt(c, "INSERT OR REPLACE INTO chunk_length_blocks(block, lengths) VALUES (?, ?)")
      .bind(1, block)
      .bind_blob(2, lengths)
      .run();
}

}  // namespace

// The totals already include the change, so the totals before it are worked out by undoing the
// change. Example: stamp "10 500", two passages of lengths 30 and 20 inserted, totals now "12
// 550". Then before is 12 - 2 and 550 - 50, giving "10 500". That matches, so the blocks are
// patched and the stamp becomes "12 550".
void record_passage_change(Connection& c, const PassageChange& change) {
  if (change.passages.empty()) return;
  const std::optional<std::string> kept = stamp(c);
  const std::optional<Totals> after = totals_now(c);
  if (!kept || !after) return;
  Totals delta;
  for (const auto& [id, length] : change.passages) {
    // Returning here leaves the stamp at the old totals, which no longer match. The blocks then
    // stay out of date until a rebuild.
    if (!fits(id, length)) return;  // out of date from here on
    ++delta.passages;
    delta.length += length;
  }
  const int sign = change.deleted ? 1 : -1;
  const Totals before{after->passages + sign * delta.passages, after->length + sign * delta.length};
  if (*kept != stamp_text(before)) return;  // another writer's change came first

  // Sorting by id groups the passages by block, so each block is read and stored once.
  auto passages = change.passages;
  std::sort(passages.begin(), passages.end());
  for (std::size_t i = 0; i < passages.size();) {
    const std::int64_t block = passages[i].first / kLengthBlockIds;
    std::string lengths = stored_block(c, block);
    for (; i < passages.size() && passages[i].first / kLengthBlockIds == block; ++i) {
      put(lengths, passages[i].first,
          change.deleted ? -1 : static_cast<std::int32_t>(passages[i].second));
    }
    store_block(c, block, lengths);
  }
  set_stamp(c, after);
}

namespace {

// What the stamp says of the blocks against the passage totals now, and those
// totals (absent without the totals' row).
enum class StampState { kOutOfDate, kCurrent, kUnusable };
struct StampReading {
  StampState state = StampState::kOutOfDate;
  std::optional<Totals> totals;
};

// An unusable stamp only counts while the totals are unchanged. Any later change to the passages
// makes it out of date again.
StampReading read_stamp(Connection& c) {
  StampReading out{StampState::kOutOfDate, totals_now(c)};
  const std::optional<std::string> kept = stamp(c);
  if (!kept || !out.totals) return out;
  const std::string now = stamp_text(*out.totals);
  if (*kept == now) out.state = StampState::kCurrent;
  if (*kept == std::string(kUnusable) + now) out.state = StampState::kUnusable;
  return out;
}

}  // namespace

bool length_blocks_current(Connection& c) { return read_stamp(c).state == StampState::kCurrent; }

bool length_blocks_settled(Connection& c) { return read_stamp(c).state != StampState::kOutOfDate; }

// Ids come in ascending order, so each block is filled in turn and stored when the ids cross into
// the next block. Blocks holding no passage get no row.
void rebuild_length_blocks(Connection& c) {
  c.exec("DELETE FROM chunk_length_blocks;");
  Stmt s(c, "SELECT id, length FROM chunks ORDER BY id");
  std::int64_t block = -1;
  std::string lengths;
  while (s.step()) {
    const std::int64_t id = s.i64(0);
    const std::int64_t length = s.i64(1);
    // A single unfit passage discards every block written so far and marks them unusable for the
    // current totals.
    if (!fits(id, length)) {
      // No table by id can hold these: the lengths are looked up instead.
      c.exec("DELETE FROM chunk_length_blocks;");
      set_stamp(c, totals_now(c), false);
      return;
    }
    if (id / kLengthBlockIds != block) {
      if (block >= 0) store_block(c, block, lengths);
      block = id / kLengthBlockIds;
      lengths = empty_block();
    }
    put(lengths, id, static_cast<std::int32_t>(length));
  }
  if (block >= 0) store_block(c, block, lengths);
  set_stamp(c, totals_now(c));
}

std::optional<std::vector<std::int32_t>> lengths_from_blocks(Connection& c) {
  const StampReading reading = read_stamp(c);
  if (reading.state != StampState::kCurrent) return std::nullopt;
  const Totals& totals = *reading.totals;  // present when current
  std::int64_t last = -1;
  {
    Stmt s(c, "SELECT max(block) FROM chunk_length_blocks");
    if (s.step() && !s.is_null(0)) last = s.i64(0);
  }
  // With no block rows, last stays -1, so entries is 0 and an empty table is returned.
  const std::int64_t entries = (last + 1) * kLengthBlockIds;
  // Density guard: 100 passages whose highest block is 999 would need 1,024,000 entries. That
  // exceeds 400 + 1,000,000, so no table is returned.
  if (entries > 4 * totals.passages + 1'000'000) return std::nullopt;
  std::vector<std::int32_t> by_id(static_cast<std::size_t>(entries), -1);
  Stmt s(c, "SELECT block, lengths FROM chunk_length_blocks");
  while (s.step()) {
    const std::int64_t block = s.i64(0);
    const std::string_view blob = s.blob(1);
    // A block out of range or of the wrong size gives no table at all, never a partial one.
    if (block < 0 || block > last || blob.size() != kBlockBytes) return std::nullopt;
    std::int32_t* out = by_id.data() + block * kLengthBlockIds;
    // On little-endian hosts the blob already has the int32 layout, so it is copied in one step.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, blob.data(), kBlockBytes);
    } else {
      for (std::size_t k = 0; k < static_cast<std::size_t>(kLengthBlockIds); ++k)
        out[k] = get(blob, k);
    }
  }
  return by_id;
}

}  // namespace tarnwick::core::store_detail
