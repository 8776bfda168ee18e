#pragma once
// Hashing a file's bytes, as the scan stores them with each document.
// Internal to the library folder (and its tests). Safe to call from any
// thread: each thread reads into a buffer of its own.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick::core {

// Lower-case hex SHA-256 of the file, read in 1 MiB pieces, stopping once
// `limit` bytes have been read. Throws Error(kFileNotFound) for a missing file
// and Error(kOSError) when it cannot be read or SHA-256 is not available.
std::string sha256(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tarnwick::core
