/*
 * Checks the body's length, loads libcurl and makes one blocking POST, whose result becomes an
 * exit status and a printable line. Upload calls libcurl through the function table from LoadCurl,
 * and AppendBody gathers the reply while easy_perform runs. Every outcome but an HTTP 200 gives
 * status 1.
 */
#include "app/upload.h"

#include <memory>

#include <fmt/format.h>

#include "base/libcurl.h"

namespace agent::app {
namespace {

// libcurl may call this several times per reply, with one piece each; a return value other than
// size * count would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

UploadOutcome Upload(int64_t port, const std::string& body) {
  if (body.size() < kMinUploadBody) return {1, fmt::format("invalid input {}", body)};

  const auto curl = base::LoadCurl();
  if (!curl) return {1, fmt::format("error: cannot initialise the HTTP client: {}", curl.error())};
  const base::Curl& api = **curl;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> handle(api.easy_init(), api.easy_cleanup);
  if (!handle) return {1, "error: cannot initialise the HTTP client"};
  const std::string url = fmt::format("http://127.0.0.1:{}/api/update", port);
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(
      api.slist_append(nullptr, "Content-Type: application/json"), api.slist_free_all);
  std::string response;
  char error[CURL_ERROR_SIZE] = {0};

  CURL* h = handle.get();
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so `body` must stay unchanged until
  // easy_perform returns.
  api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &response);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // The local API is never reached through a proxy.
  api.easy_setopt(h, CURLOPT_NOPROXY, "*");
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  CURLcode rc = api.easy_perform(h);
  if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no details to give, hence the generic text as a
    // fallback.
    std::string why = error[0] != '\0' ? error : api.easy_strerror(rc);
    return {1, fmt::format("error: Post \"{}\": {}", url, why)};
  }
  long code = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code == 200) return {0, "success"};
  return {1, fmt::format("error: {}", response)};
}

}  // namespace agent::app
