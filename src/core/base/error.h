#pragma once
// Error: the one base of every failure the engine reports. It carries a typed
// kind and a message, so a front end can show "{kind}: {message}" without
// knowing the concrete type. The kind names are part of stored texts (a
// skipped file's error is kept as "{kind}: {message}") and of what agents
// read, so they never change.
// Plain value type; safe to copy between threads.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::core {

enum class ErrorKind {
  kFileNotFound,
  kPermissionDenied,
  kIsADirectory,
  kNotARegularFile,
  kReadError,
  kOSError,
  kTooLarge,
  kBadZipFile,
  kMissingMember,
  kPdfError,
  kCsvError,
  kReaderUnavailable,
  kReaderProtocolError,
  kDatabaseError,
  kBackendError,
  kBadReply,
  kCancelled,
  kValueError,
  kTypeError,
  kMemoryError,
  kInternalError,
};

// The kind's name as users and agents see it, e.g. "FileNotFound".
std::string_view error_kind_name(ErrorKind kind);

// The kind whose name is `name`; absent for any other text.
std::optional<ErrorKind> error_kind_named(std::string_view name);

// The kind whose name begins `text`, a stored "{kind}: {message}" (no kind's
// name begins another's); absent when none does.
std::optional<ErrorKind> error_kind_beginning(std::string_view text);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const noexcept { return kind_; }

  // "{kind name}: {message}".
  std::string describe() const;

 private:
  ErrorKind kind_;
};

// Throws Error(kind, message).
[[noreturn]] inline void fail(ErrorKind kind, const std::string& message) {
  throw Error(kind, message);
}

}  // namespace tarnwick::core
