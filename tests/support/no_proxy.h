// One-call gRPC connections and HTTP clients honour proxies from the
// environment; tests talk to loopback servers only.
#pragma once

#include <stdlib.h>

namespace agent::testing {

inline void UnsetProxies() {
  for (const char* name :
       {"grpc_proxy", "https_proxy", "http_proxy", "all_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"})
    unsetenv(name);
}

}  // namespace agent::testing
