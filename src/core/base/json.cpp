/*
 * Writes nlohmann ordered_json values as ASCII-only JSON text, with keys in the order they were
 * inserted. put_string does all string escaping for both forms. put_one_line recurses over
 * containers on a single line. put_indented recurses with padding, and passes scalars and empty
 * containers to the one-line form, so {} and [] stay whole.
 */
#include "core/base/json.h"

#include "core/base/utf8.h"

namespace tarnwick::core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than quote and backslash is copied byte by byte; every other byte
    // starts a character that utf8::next decodes and moves i past.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const char32_t c = utf8::next(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x10000) {
          // Beyond U+FFFF the character is split into a surrogate pair: U+1F600 gives v=0xF600,
          // then 0xD83D and 0xDE00.
          const char32_t v = c - 0x10000;
          put_u16(out, 0xD800 + (v >> 10));
          put_u16(out, 0xDC00 + (v & 0x3FF));
        } else {
          put_u16(out, c);
        }
    }
  }
  out.push_back('"');
}

void put_scalar(std::string& out, const Value& v) {
  // Numbers, booleans and null render the same in every form.
  out += v.dump();
}

void put_one_line(std::string& out, const Value& v) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out += ", ";
      first = false;
      put_string(out, key);
      out += ": ";
      put_one_line(out, member);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ", ";
      first = false;
      put_one_line(out, element);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    put_string(out, v.get_ref<const std::string&>());
  } else {
    put_scalar(out, v);
  }
}

void put_indented(std::string& out, const Value& v, int depth, std::string_view nl) {
  const auto pad = [&](int d) { out.append(static_cast<std::size_t>(2 * d), ' '); };
  // Only non-empty containers are broken over lines; a break goes before each member and before
  // the closing bracket, so {"a":[1]} becomes "{", "  \"a\": [", "    1", "  ]", "}" on five
  // lines.
  if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      out += nl;
      pad(depth + 1);
      put_string(out, key);
      out += ": ";
      put_indented(out, member, depth + 1, nl);
    }
    out += nl;
    pad(depth);
    out.push_back('}');
  } else if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out.push_back(',');
      first = false;
      out += nl;
      pad(depth + 1);
      put_indented(out, element, depth + 1, nl);
    }
    out += nl;
    pad(depth);
    out.push_back(']');
  } else {
    put_one_line(out, v);
  }
}

}  // namespace

std::string one_line(const Value& v) {
  std::string out;
  put_one_line(out, v);
  return out;
}

std::string indented(const Value& v, std::string_view newline) {
  std::string out;
  // Starts at depth 0 and ends with the closing bracket or scalar, so no line break follows.
  put_indented(out, v, 0, newline);
  return out;
}

// Escapes exactly as strings inside values are escaped.
std::string quote(std::string_view s) {
  std::string out;
  put_string(out, s);
  return out;
}

}  // namespace tarnwick::core::json
