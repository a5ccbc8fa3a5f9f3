/*
 * Wraps dlopen and dlsym, remembering a failed lookup so that callers can bind many symbols and
 * check once.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace agent::base {

std::expected<SharedLibrary, std::string> SharedLibrary::Open(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(std::string(dlerror()));
  return SharedLibrary(name, handle);
}

void* SharedLibrary::Find(const char* symbol) {
  void* found = dlsym(handle_, symbol);
  // Only the first miss is kept, as a pointer and not a copy, so the symbol's text must outlive
  // this object.
  if (found == nullptr && missing_ == nullptr) missing_ = symbol;
  return found;
}

std::expected<void, std::string> SharedLibrary::AllBound() const {
  if (missing_ == nullptr) return {};
  return std::unexpected(std::string(name_) + ": no symbol " + missing_);
}

}  // namespace agent::base
