// The local API's start-up: the two API listeners and the bare-metal
// listener, all served on tasks of their own.
//
// The API listens on "ip":http.listen_port and on 127.0.0.1:http.listen_port
// (once when "ip" is itself the loopback address). An API address that
// cannot be opened, or a listener that stops serving, ends the process with
// status 1 after the line "[ERROR][http][StartHttp]  <error>" on the console
// log. The bare-metal listener on kBareMetalHost:http.listen_port is not
// needed: when it cannot be opened (a host without that address) the failure
// is logged and the agent carries on.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/hbs_client.h"
#include "backend/transfer_client.h"
#include "http/api.h"
#include "http/bare_metal.h"
#include "http/listener.h"
#include "http/push.h"
#include "http/router.h"

namespace agent::http {

struct HttpServerParts {
  ApiSources api;
  backend::TransferClient& transfer;
  backend::HbsClient& hbs;
  PushCounters counters;
};

class HttpServer {
 public:
  // Everything the parts refer to must outlive the server.
  explicit HttpServer(HttpServerParts parts);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Does nothing when http.enabled is false. Otherwise prints
  // "[INFO][http][StartHttp] http listening <ip:port> <127.0.0.1:port>",
  // opens the API addresses and starts serving them and the bare-metal
  // listener.
  void Start();

 private:
  Router router_;
  Router bare_metal_router_;
  PushRoutes push_;
  BareMetalRoutes bare_metal_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::jthread> tasks_;
};

}  // namespace agent::http
