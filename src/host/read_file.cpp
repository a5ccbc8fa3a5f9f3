#include "host/read_file.h"

namespace agent::host {

std::filesystem::path UnderRoot(std::string_view root, std::string_view relative) {
  return std::filesystem::path(root.empty() ? std::string_view("/") : root) / relative;
}

}  // namespace agent::host
