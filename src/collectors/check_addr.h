// Reachability probe of a download address.
#pragma once

#include <chrono>
#include <string>

namespace agent::collectors {

inline constexpr std::chrono::seconds kCheckAddrTimeout{5};

// True when an HTTP GET of `url` got an answer, whatever its status (a 404
// or 500 answer counts). Redirects are followed and the proxy is taken from
// the environment (http_proxy, https_proxy, no_proxy); the whole exchange up
// to the answer's head is limited to `timeout`. The body is not read. False
// on an empty or malformed URL, a name that does not resolve, a refused or
// timed-out connection.
bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout = kCheckAddrTimeout);

}  // namespace agent::collectors
