/*
 * Opens soname_ once, at the first symbol lookup, keeping in failure_ why loading or the latest
 * lookup failed; after a failed load every lookup returns null.
 */
#include "core/lazy_library.h"

#include <dlfcn.h>

namespace tarnwick::core {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = ::dlerror();
      failure_ = error ? error : std::string("cannot load ") + soname_;
    }
  });
  if (handle_ == nullptr) return nullptr;
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) failure_ = std::string(soname_) + " has no " + name;
  return address;
}

}  // namespace tarnwick::core
