#pragma once
// The product's one JSON writer. Two text forms, both pure ASCII (every
// character outside ASCII as a \uXXXX escape with lower-case hex digits, a
// character beyond U+FFFF as a surrogate pair):
//   - one_line: the whole value on one line, ", " between members and
//     elements, ": " between a key and its value (the agent protocol's form);
//   - indented: two-space indentation, one member per line, no final line
//     break (the settings file's form).
// Malformed UTF-8 inside strings is written as U+FFFD, never passed through.
// Pure functions; thread-safe.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::core::json {

using Value = nlohmann::ordered_json;

std::string one_line(const Value& v);

// `newline` is the line break to use ("\n", or "\r\n" on Windows).
std::string indented(const Value& v, std::string_view newline = "\n");

// A JSON string literal (with quotes) in the ASCII-only form.
std::string quote(std::string_view s);

}  // namespace tarnwick::core::json
