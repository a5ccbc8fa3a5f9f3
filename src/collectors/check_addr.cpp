/*
 * Probes a URL with one libcurl GET and reports whether an HTTP answer came back. The transfer is
 * cut off on purpose when the body begins, so CheckAddr has to tell that cut from a real failure.
 */
#include "collectors/check_addr.h"

#include <memory>

#include "base/libcurl.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

// Stops the transfer at the first byte of the body: the answer has arrived.
std::size_t StopAtBody(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout) {
  if (url.empty()) return false;
  const auto curl = base::LoadCurl();
  if (!curl) {
    log::ERROR("[funcs][CheckAddr] cannot load the HTTP client:", curl.error());
    return false;
  }
  const base::Curl& api = **curl;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> handle(api.easy_init(), api.easy_cleanup);
  if (!handle) return false;
  CURL* h = handle.get();
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &StopAtBody);
  const CURLcode result = api.easy_perform(h);
  // Reached when the answer has no body, since the write callback then never ends the transfer.
  if (result == CURLE_OK) return true;
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // StopAtBody taking 0 bytes makes libcurl report a write error; a status above 0 confirms that
  // an answer's head had arrived.
  return result == CURLE_WRITE_ERROR && status > 0;
}

}  // namespace agent::collectors
