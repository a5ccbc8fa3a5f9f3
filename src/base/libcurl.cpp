#include "base/libcurl.h"

#include <dlfcn.h>

#include <type_traits>

namespace agent::base {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::expected<Curl, std::string> Open() {
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::unexpected(std::string(dlerror()));
  std::string missing;
  auto bind = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
    if (entry == nullptr && missing.empty()) missing = name;
  };
  Curl curl{};
  decltype(&curl_global_init) global_init = nullptr;
  bind(global_init, "curl_global_init");
  bind(curl.easy_init, "curl_easy_init");
  bind(curl.easy_cleanup, "curl_easy_cleanup");
  bind(curl.easy_setopt, "curl_easy_setopt");
  bind(curl.easy_perform, "curl_easy_perform");
  bind(curl.easy_getinfo, "curl_easy_getinfo");
  bind(curl.easy_strerror, "curl_easy_strerror");
  bind(curl.slist_append, "curl_slist_append");
  bind(curl.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return std::unexpected(std::string(kLibrary) + ": no symbol " + missing);
  // Once, before any handle: the implicit initialisation of the first
  // handle is not safe against a second thread.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(std::string(kLibrary) + ": initialisation failed");
  }
  // The library stays open for the life of the process.
  return curl;
}

}  // namespace

std::expected<const Curl*, std::string> LoadCurl() {
  static const std::expected<Curl, std::string> loaded = Open();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace agent::base
