// The configuration loader's parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)agent::config::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
