#pragma once
// The HTML5 named character reference table, as generated data
// (scripts/gen-html-entities writes html_entities.cpp). Immutable; thread-safe.

#include <span>
#include <string_view>

namespace tarnwick::core {

// One named reference: its name as written after "&" (with the final ";" when
// the name has one) and the one or two code points it stands for (`second` is
// 0 when there is only one).
struct NamedReference {
  std::string_view name;
  char32_t first;
  char32_t second;
};

// Every named reference, sorted by name in byte order (2,231 entries).
std::span<const NamedReference> named_references();

}  // namespace tarnwick::core
