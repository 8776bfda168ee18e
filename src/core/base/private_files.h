#pragma once
// Files in the support directory hold a person's private data (the library,
// settings, the log), so they are made readable by their owner only, and
// settings are replaced atomically so that a crash or a full disk never leaves
// a half-written file behind. POSIX only; any thread.

#include <filesystem>
#include <string>

namespace tarnwick::core {

// Removes the group and other permission bits of `path` when it has any
// (mode 0600 for a file, 0700 for a directory). A missing path or a refusal
// (a file owned by someone else) is ignored: this only ever narrows access.
void make_private(const std::filesystem::path& path) noexcept;

// Replaces `path` with `text`: written to a new file of mode 0600 in the same
// folder, flushed to disk and renamed over the old one, so a reader sees the
// old content or the new, never a part. Throws std::runtime_error with a
// description (the temporary file is removed then, the old file untouched).
void write_file_atomically(const std::filesystem::path& path, const std::string& text);

// Moves `path` aside to "{name}.bad" in the same folder, or to "{name}.bad.2",
// "{name}.bad.3", ... when that name is taken, never replacing an existing
// file. Returns the new path, or an empty path when it could not be moved.
std::filesystem::path set_aside(const std::filesystem::path& path) noexcept;

}  // namespace tarnwick::core
