#include "core/text/term_counts.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/base/error.h"
#include "core/base/hash_slots.h"

namespace tarnwick::core {

TermCounts::TermCounts(std::initializer_list<value_type> items) {
  for (const auto& [term, count] : items) {
    const auto at = _lower_bound(term);
    if (at == rows_.end() || _term(*at) != term) insert_row(at, term, count);
  }
}

namespace {

// A token for sorting: its first eight bytes as one number, in byte order (a
// shorter token padded with zero bytes), so that most comparisons are one
// comparison of numbers; tokens with the same first eight bytes compare whole.
struct Keyed {
  std::uint64_t prefix;
  std::string_view text;
  bool operator<(const Keyed& o) const {
    return prefix != o.prefix ? prefix < o.prefix : text < o.text;
  }
};

std::uint64_t prefix_of(std::string_view t) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, t.data(), std::min<std::size_t>(8, t.size()));
  std::uint64_t p = 0;
  for (const unsigned char b : bytes) p = (p << 8) | b;  // compiles to one byte swap
  return p;
}

}  // namespace

TermCounts TermCounts::from_tokens(const std::vector<std::string>& tokens) {
  // Counted in a hash table first, so that only the distinct terms are sorted:
  // a passage repeats many of its words, and sorting every token compared the
  // whole texts of equal ones again and again. The scratch space is kept per
  // thread, as a scan counts passage after passage.
  struct Distinct {
    Keyed key;
    std::uint64_t hash;
    std::int64_t count;
  };
  thread_local HashSlots slots(64);
  thread_local std::vector<Distinct> distinct;
  slots.reset(tokens.size());
  distinct.clear();
  for (const std::string& t : tokens) {
    const std::uint64_t hash = term_hash(t);
    const auto found = slots.find(
        hash,
        [&](std::uint32_t k) { return distinct[k].hash == hash && distinct[k].key.text == t; },
        [&](std::uint32_t k) { return distinct[k].hash; });
    if (found.fresh) {
      distinct.push_back({{prefix_of(t), t}, hash, 1});
      slots.take(found.slot);
    } else {
      ++distinct[found.entry].count;
    }
  }
  std::sort(distinct.begin(), distinct.end(),
            [](const Distinct& a, const Distinct& b) { return a.key < b.key; });
  TermCounts out;
  std::size_t bytes = 0;
  for (const Distinct& d : distinct) bytes += d.key.text.size();
  out.rows_.reserve(distinct.size());
  out.text_.reserve(bytes);
  for (const Distinct& d : distinct) out.append_row(d.key.text, d.count);
  // A passage of a huge file may have needed a huge table: not kept.
  if (slots.slots() > (1u << 16)) slots.clear();
  if (distinct.capacity() > (1u << 15)) distinct = {};
  return out;
}

std::int64_t& TermCounts::operator[](std::string_view term) {
  const auto at = _lower_bound(term);
  if (at != rows_.end() && _term(*at) == term) return at->count;
  return insert_row(at, term, 0).count;
}

std::int64_t TermCounts::get(std::string_view term) const {
  const auto at = _lower_bound(term);
  return at != rows_.end() && _term(*at) == term ? at->count : 0;
}

bool TermCounts::operator==(const TermCounts& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

std::vector<TermCounts::Row>::iterator TermCounts::_lower_bound(std::string_view term) {
  return std::lower_bound(rows_.begin(), rows_.end(), term,
                          [this](const Row& row, std::string_view t) { return _term(row) < t; });
}

std::vector<TermCounts::Row>::const_iterator TermCounts::_lower_bound(std::string_view term) const {
  return std::lower_bound(rows_.begin(), rows_.end(), term,
                          [this](const Row& row, std::string_view t) { return _term(row) < t; });
}

TermCounts::Row& TermCounts::insert_row(std::vector<Row>::iterator at, std::string_view term,
                                     std::int64_t count) {
  const auto index = at - rows_.begin();
  append_row(term, count);
  std::rotate(rows_.begin() + index, rows_.end() - 1, rows_.end());
  return rows_[static_cast<std::size_t>(index)];
}

void TermCounts::append_row(std::string_view term, std::int64_t count) {
  constexpr auto kLimit = std::numeric_limits<std::uint32_t>::max();
  if (term.size() > kLimit || text_.size() > kLimit - term.size()) {
    throw Error(ErrorKind::kValueError, "a passage's terms exceed 4 GiB");
  }
  rows_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(term.size()),
                   count});
  text_.append(term);
}

}  // namespace tarnwick::core
