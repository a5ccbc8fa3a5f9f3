// A name-service node's data as read from ZooKeeper: whatever decodes has
// an address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/name_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto node = agent::discovery::DecodeNameNode(std::string(reinterpret_cast<const char*>(data), size));
  if (node && (node->ip().empty() || node->port() == 0)) std::abort();
  return 0;
}
