// Libraries opened at run time, by the first code that needs them.
#pragma once

#include <expected>
#include <string>

namespace agent::base {

// A library opened with dlopen and kept open for the life of the process,
// with its entry points looked up by name.
class SharedLibrary {
 public:
  // The error is the loader's text.
  static std::expected<SharedLibrary, std::string> Open(const char* name);

  // Sets `entry` to the library's `symbol`, or to null when it has none.
  template <class Function>
  void Bind(Function*& entry, const char* symbol) {
    entry = reinterpret_cast<Function*>(Find(symbol));
  }

  // Fails with "<library>: no symbol <name>" for the first symbol that a
  // Bind did not find.
  std::expected<void, std::string> AllBound() const;

 private:
  SharedLibrary(const char* name, void* handle) : name_(name), handle_(handle) {}
  void* Find(const char* symbol);

  const char* name_;
  void* handle_;
  const char* missing_ = nullptr;
};

}  // namespace agent::base
