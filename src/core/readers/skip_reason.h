#pragma once
// Why a file could not be read, in words a person understands. The library
// stores the technical text of each failure ("PdfError: the file is damaged",
// "BadZipFile: ..."); the window and the terminal show these words instead and
// keep the technical text at hand (a tool tip, the --json output). Pure,
// thread-safe.

#include <string>
#include <string_view>

namespace tarnwick::core {

// The reason for a file at `path` (its extension decides the format named)
// whose stored error is `error`; "unreadable" when the error is empty.
std::string skip_reason_words(std::string_view path, std::string_view error);

}  // namespace tarnwick::core
