// The running agent: owns the subsystems started by the start-up sequence
// and wires them together. Built once in main after the configuration and
// the log files are ready; its tasks run until the process ends.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "backend/grpc_cache.h"
#include "backend/hbs_client.h"
#include "backend/transfer_client.h"

namespace agent::app {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The connection pools with their sweepers.
  void StartPools();
  // The version-report and alive-signal tasks, then the log cleaner.
  void StartBackgroundTasks();

 private:
  // The name service is not wired in yet: every lookup finds no server and
  // transfer.addr alone serves the main transfer.
  discovery::NameService* names_ = nullptr;
  backend::GrpcCache transfer_pool_{names_};
  backend::GrpcCache hbs_pool_{names_};
  backend::TransferClient transfer_;
  backend::HbsClient hbs_{hbs_pool_};
  std::vector<std::jthread> tasks_;
};

}  // namespace agent::app
