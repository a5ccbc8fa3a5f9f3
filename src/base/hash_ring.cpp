/*
 * Keeps members' points in an ordered map and finds a key's owner by binary search.
 */
#include "base/hash_ring.h"

#include <zlib.h>

namespace agent::base {

uint32_t Crc32(std::string_view text) {
  return static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < kPointsPerMember; ++i) {
    points_[Crc32(std::to_string(i) + member)] = member;
  }
}

std::expected<std::string, std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return std::unexpected(std::string("empty ring"));
  auto it = points_.upper_bound(Crc32(key));
  // With points at 10 and 50, a key hashing to 50 finds nothing above it and goes to the owner of
  // 10.
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::base
