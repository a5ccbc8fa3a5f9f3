/*
 * Opens IPv4 stream sockets on the loopback address. Binding to port 0 lets the kernel pick a
 * port, which is then read back; the free-port helper and the listener both build on that step.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace agent::testing {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A socket bound to a loopback port the kernel chose, and that port.
base::UniqueFd BindAnyLoopbackPort(int& port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  // getsockname overwrites the address that asked for port 0 with the one really bound, so port is
  // read from it afterwards.
  if (!fd.valid() || bind(fd.get(), any, length) != 0 || getsockname(fd.get(), any, &length) != 0)
    throw std::runtime_error("no free loopback port");
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  int port = 0;
  // The returned descriptor is a temporary that closes at the end of this statement, which
  // releases the port for the server under test.
  BindAnyLoopbackPort(port);
  return port;
}

LoopbackListener::LoopbackListener() : fd_(BindAnyLoopbackPort(port_)) {
  if (listen(fd_.get(), 8) != 0) throw std::runtime_error("cannot listen on a loopback port");
}

base::UniqueFd ConnectLoopback(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(port);
  // A failed socket() also ends up here, since connect on an invalid descriptor fails.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

}  // namespace agent::testing
