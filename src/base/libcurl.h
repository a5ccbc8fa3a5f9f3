// libcurl, loaded when first needed.
//
// The daemon needs libcurl only to probe a configured download address, and
// the upload mode only for its one request, so the library is opened on the
// first use instead of at start: an agent that never probes never maps
// libcurl and the TLS, Kerberos and LDAP libraries it brings (about 3 MB of
// resident memory).
#pragma once

#include <expected>
#include <string>

#include <curl/curl.h>

namespace agent::base {

// The entry points the agent calls. Calls go through these members, never
// the curl_* names, which are not linked.
struct Curl {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library, opened and initialised by the first call of the process;
// later calls answer the same outcome. The error is the loader's text.
std::expected<const Curl*, std::string> LoadCurl();

}  // namespace agent::base
