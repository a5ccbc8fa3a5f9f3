// The bare-metal routes: small hosts without an agent of their own (mini
// hosts) reach the backend through this agent.
//
//   GET  /host       the agent's "ip" as a JSON string
//   POST /upload     a transfer request, forwarded under Ip "<ip>-minihost"
//   POST /heartbeat  an alive signal with the body's Count for "<ip>-mini"
//   POST /process    the monitored ports and processes of "<ip>-mini"
//   POST /klog       the kernel-log rules of "minihost"
//
// Every POST route answers a result object ("Message", "RetCode" and
// route-specific keys, in byte order), 200 on success and 400 otherwise.
// The agent listens for them on the fixed address kBareMetalHost; the routes
// themselves serve on whatever listener they are registered with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/hbs_client.h"
#include "backend/transfer_client.h"
#include "http/listener.h"
#include "http/router.h"

namespace agent::http {

inline constexpr std::string_view kBareMetalHost = "192.168.101.1";

class BareMetalRoutes {
 public:
  // `third_part_failed` counts refused and failed uploads. Everything must
  // outlive the routes; "ip" is read at each request.
  BareMetalRoutes(backend::TransferClient& transfer, backend::HbsClient& hbs, std::atomic<int64_t>& third_part_failed)
      : transfer_(transfer), hbs_(hbs), third_part_failed_(third_part_failed) {}

  void Upload(const Request& request, Response& response);
  void Heartbeat(const Request& request, Response& response);
  void Process(const Request& request, Response& response);
  void KernelLogRules(const Request& request, Response& response);

  // Adds the five routes; the routes must outlive the router's serving.
  void Register(Router& router);

 private:
  backend::TransferClient& transfer_;
  backend::HbsClient& hbs_;
  std::atomic<int64_t>& third_part_failed_;
};

// Serves `router` on `address` with the bare-metal listener's settings until
// serving fails, logs the failure and returns its text.
std::string ServeBareMetal(const Router& router, const std::string& address);

}  // namespace agent::http
