// TCP sockets on 127.0.0.1 for tests that need a port: a free one, a
// listener that never answers, a connection to a port.
#pragma once

#include "base/unique_fd.h"

namespace agent::testing {

// A loopback port that was free a moment ago, for servers that take a fixed
// port. Throws when none can be had.
int FreeLoopbackPort();

// A socket listening on a loopback port the kernel chose: connections are
// queued by the kernel but never answered; once the object is gone they are
// refused.
class LoopbackListener {
 public:
  LoopbackListener();
  int port() const { return port_; }

 private:
  int port_ = 0;  // set while fd_ is made, so declared first
  base::UniqueFd fd_;
};

// A connected socket to 127.0.0.1:`port`; an invalid one when the connection
// is refused.
base::UniqueFd ConnectLoopback(int port);

}  // namespace agent::testing
