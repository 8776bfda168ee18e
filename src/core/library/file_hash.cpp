/*
 * Computes a file's SHA-256 as lower-case hex, reading it through a per-thread 1 MiB buffer. The
 * OpenSSL functions are bound from libcrypto only when first called, and any that cannot be found
 * ends in an OSError through unavailable.
 */
#include "core/library/file_hash.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "core/base/error.h"
#include "core/base/lazy_library.h"

namespace tarnwick::core {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

namespace crypto {

// Only a scan hashes files; loading OpenSSL's large library (and relocating
// it) at start-up cost every one-shot command about 2 ms.
LazyLibrary& library() {
  // A function-local static, so the library object is built on first use and shared by all
  // threads.
  static LazyLibrary crypto("libcrypto.so.3");
  return crypto;
}
[[noreturn]] void unavailable(const std::string& why) {
  fail(ErrorKind::kOSError, "SHA-256 is not available: " + why);
}
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_DigestFinal_ex)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_DigestInit_ex)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_DigestUpdate)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_MD_CTX_free)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_MD_CTX_new)
TWKD_LAZY_FUNCTION(library(), unavailable, EVP_sha256)

}  // namespace crypto
}  // namespace

std::string sha256(const fs::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A missing file and an unreadable one are told apart by their error kinds.
    if (!fs::exists(path, ec)) fail(ErrorKind::kFileNotFound, "No such file: " + path.string());
    fail(ErrorKind::kOSError, "Cannot read " + path.string());
  }
  const auto free_context = [](EVP_MD_CTX* c) { crypto::EVP_MD_CTX_free(c); };
  // The deleter frees the context on every path out, including the throws below.
  std::unique_ptr<EVP_MD_CTX, decltype(free_context)> ctx(crypto::EVP_MD_CTX_new(), free_context);
  if (!ctx || crypto::EVP_DigestInit_ex(ctx.get(), crypto::EVP_sha256(), nullptr) != 1) {
    fail(ErrorKind::kOSError, "SHA-256 is not available");
  }
  // One buffer per thread, never cleared: a fresh zeroed megabyte per file
  // cost more than hashing most files.
  thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kMiB);
  std::uint64_t total = 0;
  while (in) {
    in.read(piece.get(), static_cast<std::streamsize>(kMiB));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    crypto::EVP_DigestUpdate(ctx.get(), piece.get(), got);
    total += got;
    // The limit is checked after whole pieces: with a 1.5 MiB limit, the second piece brings the
    // total to 2 MiB and both pieces are hashed.
    if (total >= limit) break;
  }
  // End of file sets failbit as well; only badbit means a read failed.
  if (in.bad()) fail(ErrorKind::kOSError, "Cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto::EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace tarnwick::core
