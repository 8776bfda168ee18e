#pragma once
// A shared library opened the first time one of its functions is called. The
// HTTP, keyring and PDF libraries bring dozens of dependencies whose loading
// took most of a one-shot command's time; most commands never call them.

#include <filesystem>
#include <mutex>
#include <string>

namespace tarnwick::core {

class LazyLibrary {
 public:
  // `name`: a library name for the loader's search, or a path.
  explicit LazyLibrary(std::string name) : name_(std::move(name)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of the function `name`, or nullptr when the library cannot be
  // opened or lacks it (then `failure()` says why). The library stays open.
  void* symbol(const char* name);
  const std::string& failure() const { return failure_; }

 private:
  std::string name_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string failure_;
};

}  // namespace tarnwick::core

// Declares, in the current namespace, a function `name` that forwards to the
// library's function of the same name, found on first use. `fail(text)` must
// throw. Calls must be qualified with that namespace so that the library's own
// declaration is never chosen.
#define TWKD_LAZY_FUNCTION(library, fail, name)                                     \
  template <typename... Args>                                                       \
  auto name(Args... args) {                                                         \
    static auto* const real = [] {                                                  \
      void* address = (library).symbol(#name);                                      \
      if (address == nullptr) fail((library).failure());                           \
      return reinterpret_cast<decltype(&::name)>(address);                          \
    }();                                                                            \
    return real(args...);                                                           \
  }
