#pragma once
// Error: the one base of every failure the engine reports. It carries a short
// CamelCase kind name ("FileNotFound", "DatabaseError", ...) and a message, so a
// front end can show "{kind}: {message}" without knowing the concrete type.
// Plain value type; safe to copy between threads.

#include <stdexcept>
#include <string>

namespace tarnwick::core {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}

  // The failure's kind name, e.g. "FileNotFound".
  const std::string& kind() const noexcept { return kind_; }

  // "{kind}: {message}".
  std::string describe() const { return kind_ + ": " + what(); }

 private:
  std::string kind_;
};

// Throws Error(kind, message). Handy where a kind is chosen at run time.
[[noreturn]] inline void fail(const std::string& kind, const std::string& message) {
  throw Error(kind, message);
}

}  // namespace tarnwick::core
