/*
 * Opens the library once, under call_once, then finds each requested symbol with dlsym, recording
 * why when either step fails.
 */
#include "core/base/lazy_library.h"

#include <dlfcn.h>

namespace tarnwick::core {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(once_, [this] {
    // RTLD_NOW resolves every symbol at open, so missing dependencies fail here, not midway
    // through a call.
    handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = ::dlerror();
      failure_ = error ? error : "cannot load " + name_;
    }
  });
  if (handle_ == nullptr) return nullptr;
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) failure_ = name_ + " has no " + name;
  return address;
}

}  // namespace tarnwick::core
