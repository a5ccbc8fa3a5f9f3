// Where the stand-in may listen.
//
// It answers whatever reaches it, so it must never be reachable from another
// machine: it listens on a loopback address, or on any address when it runs
// in a network namespace of its own (a simulated host of the fleet script,
// whose addresses exist only inside the namespaces that script made).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent::sim {

// Whether `host` (a name, an IPv4 text or a bracketed IPv6 text) is
// "localhost" or a loopback address.
bool IsLoopback(std::string_view host);

// Whether this process runs in another network namespace than the machine's
// own: that of process 1, or of the kernel's thread starter (kthreadd) when
// process 1's is closed. False when neither can be read.
bool InOwnNetworkNamespace();

// Checks a --listen value "HOST:PORT": a port from 0 to 65535, and a
// loopback host unless `own_namespace`.
[[nodiscard]] std::expected<void, std::string> CheckListen(std::string_view listen, bool own_namespace);

}  // namespace agent::sim
