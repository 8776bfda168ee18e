#pragma once
// Which files the readers take: the extension sets, the rules that find a
// file's extension and stem, and the default bound on how much of a file is
// read. The dispatch (extract.h), the readers and the callers that choose
// files all share these. Pure functions of their arguments; thread-safe.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// How many bytes of a file the plain, table, HTML and RTF readers look at
// unless the caller says otherwise (40 MiB).
inline constexpr std::uint64_t kDefaultMaxBytes = 41943040;

// The extension sets, lower-case with the leading full stop, each sorted.
inline constexpr std::array<std::string_view, 15> kPlainExts = {
    ".ini", ".json", ".log",  ".markdown", ".md",  ".mdown", ".org", ".rst",
    ".srt", ".text", ".toml", ".txt",      ".vtt", ".yaml",  ".yml"};
inline constexpr std::array<std::string_view, 8> kCodeExts = {".js", ".jsx", ".py", ".r",
                                                              ".sh", ".sql", ".ts", ".tsx"};
inline constexpr std::array<std::string_view, 2> kTableExts = {".csv", ".tsv"};
inline constexpr std::array<std::string_view, 3> kHtmlExts = {".htm", ".html", ".xhtml"};

// Every extension some reader takes (33), sorted.
inline constexpr std::array<std::string_view, 33> kSupportedExts = {
    ".csv", ".docx",     ".epub", ".htm",   ".html", ".ini",  ".js",   ".json", ".jsx",
    ".log", ".markdown", ".md",   ".mdown", ".org",  ".pdf",  ".pptx", ".py",   ".r",
    ".rst", ".rtf",      ".sh",   ".sql",   ".srt",  ".text", ".toml", ".ts",   ".tsv",
    ".tsx", ".txt",      ".vtt",  ".xhtml", ".yaml", ".yml"};

// True when the lower-cased extension of `path` is in kSupportedExts.
bool is_supported(const std::filesystem::path& path);

// True when `ext` (lower-case, with its full stop) is in kSupportedExts.
bool is_supported_ext(std::string_view ext);

// True for the extensions read from ZIP archives (".docx", ".pptx", ".epub").
bool is_packaged_ext(std::string_view ext);

// The lower-cased extension of the file name: its last full stop and what
// follows, unless that full stop is the name's first or last character.
// Absent when the name has no extension ("README", ".bashrc", "draft.").
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The file name without its extension (the whole name when it has none),
// as valid UTF-8.
std::string path_stem(const std::filesystem::path& path);

}  // namespace tarnwick::core
