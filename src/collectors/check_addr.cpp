#include "collectors/check_addr.h"

#include <memory>

#include <curl/curl.h>

namespace agent::collectors {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Stops the transfer at the first byte of the body: the answer has arrived.
std::size_t StopAtBody(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout) {
  if (url.empty()) return false;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return false;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &StopAtBody);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result == CURLE_OK) return true;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return result == CURLE_WRITE_ERROR && status > 0;
}

}  // namespace agent::collectors
