/*
 * Opens libcurl at run time, fills a table of its entry points and initialises it, once per
 * process. LoadCurl hands out a pointer to that one table, or the error of the first attempt.
 */
#include "base/libcurl.h"

#include "base/shared_library.h"

namespace agent::base {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::expected<Curl, std::string> Open() {
  auto library = SharedLibrary::Open(kLibrary);
  if (!library) return std::unexpected(library.error());
  Curl curl{};
  decltype(&curl_global_init) global_init = nullptr;
  library->Bind(global_init, "curl_global_init");
  library->Bind(curl.easy_init, "curl_easy_init");
  library->Bind(curl.easy_cleanup, "curl_easy_cleanup");
  library->Bind(curl.easy_setopt, "curl_easy_setopt");
  library->Bind(curl.easy_perform, "curl_easy_perform");
  library->Bind(curl.easy_getinfo, "curl_easy_getinfo");
  library->Bind(curl.easy_strerror, "curl_easy_strerror");
  library->Bind(curl.slist_append, "curl_slist_append");
  library->Bind(curl.slist_free_all, "curl_slist_free_all");
  // One check covers all the lookups above and must come before global_init is called, since a
  // symbol not found leaves its pointer null.
  if (auto bound = library->AllBound(); !bound) return std::unexpected(bound.error());
  // Once, before any handle: the implicit initialisation of the first
  // handle is not safe against a second thread.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(std::string(kLibrary) + ": initialisation failed");
  }
  return curl;
}

}  // namespace

std::expected<const Curl*, std::string> LoadCurl() {
  // The language runs this initialiser once, with concurrent first callers waiting for it. A
  // failure is kept as well, so it is not retried.
  static const std::expected<Curl, std::string> loaded = Open();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace agent::base
