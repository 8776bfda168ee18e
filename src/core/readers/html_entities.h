#pragma once
// The HTML5 named character reference table, as generated data
// (scripts/gen-html-entities writes html_entities.cpp). Immutable; thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::core {

// One named reference: its name as written after "&" (with the final ";" when
// the name has one) and the one or two code points it stands for (`second` is
// 0 when there is only one). The name is held in place rather than pointed to,
// so that the table is plain read-only data that a starting process need not
// relocate.
struct NamedReference {
  char text[33];  // the name, at most 32 characters, then NUL
  std::uint8_t size;
  char32_t first;
  char32_t second;

  constexpr std::string_view name() const { return {text, size}; }
};

// Every named reference, sorted by name in byte order (2,231 entries).
std::span<const NamedReference> named_references();

}  // namespace tarnwick::core
