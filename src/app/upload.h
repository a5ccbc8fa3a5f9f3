// One-shot upload: posts a JSON body to the running agent's local API
// ("/api/update" on 127.0.0.1) and reports the outcome on standard output.
#pragma once

#include <cstdint>
#include <string>

namespace agent::app {

struct UploadOutcome {
  int status;        // process exit status: 0 on success, 1 otherwise
  std::string line;  // what to print on standard output
};

// Bodies shorter than this are refused without contacting the agent.
inline constexpr size_t kMinUploadBody = 32;

// Sends `body` to 127.0.0.1:`port`. No time limit of its own: it waits as long
// as the agent takes to answer.
UploadOutcome Upload(int64_t port, const std::string& body);

}  // namespace agent::app
