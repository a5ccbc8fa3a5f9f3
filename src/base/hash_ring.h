// Consistent-hash ring with virtual points.
//
// Each member owns kPointsPerMember points; point i of member m sits at
// crc32(decimal(i) + m) (zlib's CRC-32). When two points collide, the member
// added later owns the position. Lookup hashes the key the same way and
// answers the owner of the first point strictly above that hash, wrapping to
// the lowest point. So every caller with the same key and the same member set
// gets the same member, and adding or removing one member moves only the keys
// that fall next to its points.
//
// Not thread-safe for concurrent Add and Get; build one ring per lookup or
// guard it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace agent::base {

class HashRing {
 public:
  static constexpr int kPointsPerMember = 20;

  void Add(const std::string& member);

  // The member that owns `key`; an error when the ring is empty.
  [[nodiscard]] std::expected<std::string, std::string> Get(std::string_view key) const;

  bool empty() const { return points_.empty(); }

 private:
  std::map<uint32_t, std::string> points_;  // position -> member
};

// zlib's CRC-32 (IEEE polynomial) of `text`.
uint32_t Crc32(std::string_view text);

}  // namespace agent::base
