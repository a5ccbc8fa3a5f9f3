#include "base/uuid.h"

#include <uuid/uuid.h>

namespace agent::base {

std::string NewUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];  // 36 characters and the terminator
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace agent::base
