/*
 * Decides whether a listen address is acceptable by its text and by the network namespace of the
 * process. CheckListen validates the port first, then asks IsLoopback about the host unless the
 * caller says that the namespace is its own.
 */
#include "listen_check.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>

namespace agent::sim {

// Names are not resolved: anything but "localhost" must parse as an address, so "example.org" is
// refused.
bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool InOwnNetworkNamespace() {
  struct stat self {};
  struct stat machine {};
  // Unreadable means false, the strict answer, as CheckListen then insists on loopback.
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  // Process 1's namespace may be closed even to root (a sandboxed init);
  // the kernel's thread starter then tells the same.
  if (stat("/proc/1/ns/net", &machine) != 0) {
    std::ifstream comm("/proc/2/comm");
    std::string name;
    // The name is checked because process 2 is an ordinary process inside a PID namespace.
    if (!std::getline(comm, name) || name != "kthreadd" || stat("/proc/2/ns/net", &machine) != 0) return false;
  }
  // Device and inode together identify a namespace.
  return self.st_dev != machine.st_dev || self.st_ino != machine.st_ino;
}

std::expected<void, std::string> CheckListen(std::string_view listen, bool own_namespace) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("--listen wants HOST:PORT");
  const auto port_text = listen.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return std::unexpected("--listen: bad port");
  }
  if (!own_namespace && !IsLoopback(listen.substr(0, colon))) {
    return std::unexpected("--listen: only loopback addresses are accepted outside a network namespace of its own");
  }
  return {};
}

}  // namespace agent::sim
