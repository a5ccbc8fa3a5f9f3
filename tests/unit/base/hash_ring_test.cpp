#include "base/hash_ring.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

// An independent table-driven CRC-32 (IEEE, reflected), so the ring is
// checked against values the test computes itself rather than against zlib.
const std::array<uint32_t, 256>& Table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t RefCrc(std::string_view text) {
  uint32_t reg = 0xFFFFFFFFu;
  for (char c : text) reg = (reg >> 8) ^ Table()[(reg ^ static_cast<unsigned char>(c)) & 0xFF];
  return ~reg;
}

// Four bytes that, appended to `prefix`, make the CRC-32 of the whole equal
// `target`. Used to build exact collisions and exact key positions.
std::string Forge(std::string_view prefix, uint32_t target) {
  const auto& t = Table();
  std::array<uint8_t, 4> idx{};
  uint32_t reg = ~target;
  for (std::size_t k = 4; k-- > 0;) {
    const auto i = static_cast<std::size_t>(
        std::find_if(t.begin(), t.end(), [&](uint32_t v) { return v >> 24 == reg >> 24; }) - t.begin());
    idx[k] = static_cast<uint8_t>(i);
    reg = (reg ^ t[i]) << 8;
  }
  reg = ~RefCrc(prefix);
  std::string tail;
  for (uint8_t i : idx) {
    tail.push_back(static_cast<char>((reg ^ i) & 0xFF));
    reg = (reg >> 8) ^ t[i];
  }
  return tail;
}

// Reference lookup: first point strictly above the key's hash, wrapping.
std::string RefLookup(const std::vector<std::string>& members, std::string_view key) {
  std::vector<std::pair<uint32_t, std::string>> points;
  for (const auto& m : members)
    for (int i = 0; i < HashRing::kPointsPerMember; ++i) points.emplace_back(RefCrc(std::to_string(i) + m), m);
  std::sort(points.begin(), points.end());
  const uint32_t h = RefCrc(key);
  for (const auto& [pos, member] : points)
    if (pos > h) return member;
  return points.front().second;
}

TEST(Crc32, MatchesKnownCheckValues) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"", 0x00000000u}, {"a", 0xE8B7BE43u}, {"abc", 0x352441C2u}, {"123456789", 0xCBF43926u}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Crc32(text), want) << text;
    EXPECT_EQ(RefCrc(text), want) << text;  // the test's own CRC is sound too
  }
}

TEST(HashRing, EmptyRingIsAnError) {
  HashRing ring;
  EXPECT_FALSE(ring.Get("127.0.0.2").has_value());
}

TEST(HashRing, LookupsMatchReferenceAndAreStable) {
  const std::vector<std::string> servers = {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003"};
  HashRing forward, backward;
  for (const auto& s : servers) forward.Add(s);
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) backward.Add(*it);

  for (int i = 0; i < 200; ++i) {
    const std::string agent_ip = "10.0." + std::to_string(i / 50) + "." + std::to_string(i);
    const std::string want = RefLookup(servers, agent_ip);
    EXPECT_EQ(forward.Get(agent_ip).value(), want) << agent_ip;
    EXPECT_EQ(forward.Get(agent_ip).value(), want) << "second lookup of " << agent_ip;
    EXPECT_EQ(backward.Get(agent_ip).value(), want) << "insertion order changed " << agent_ip;
  }
}

TEST(HashRing, KeyOnAPointGoesToTheNextPointAndTopWraps) {
  const std::vector<std::string> servers = {"127.0.0.1:7001", "127.0.0.1:7002"};
  HashRing ring;
  for (const auto& s : servers) ring.Add(s);

  std::vector<std::pair<uint32_t, std::string>> points;
  for (const auto& m : servers)
    for (int i = 0; i < HashRing::kPointsPerMember; ++i) points.emplace_back(RefCrc(std::to_string(i) + m), m);
  std::sort(points.begin(), points.end());

  // Find two neighbouring points owned by different members.
  size_t k = 0;
  while (points[k].second == points[k + 1].second) ++k;
  const auto [pos, owner] = points[k];
  const std::string next_owner = points[k + 1].second;

  const std::string just_below = Forge("", pos - 1);
  const std::string exactly_on = Forge("", pos);
  ASSERT_EQ(RefCrc(just_below), pos - 1);
  EXPECT_EQ(ring.Get(just_below).value(), owner);
  EXPECT_EQ(ring.Get(exactly_on).value(), next_owner) << "lookup must take the point strictly above";

  // Above the highest point the lookup wraps to the lowest one.
  const std::string top = Forge("", 0xFFFFFFFFu);
  ASSERT_GT(0xFFFFFFFFu, points.back().first);
  EXPECT_EQ(ring.Get(top).value(), points.front().second);
}

TEST(HashRing, LaterMemberOwnsACollidingPoint) {
  // Point 0 of `second` lands exactly on point 0 of `first`.
  const std::string first = "127.0.0.1:7001";
  const uint32_t pos = RefCrc("0" + first);
  const std::string second = "x" + Forge("0x", pos);
  ASSERT_EQ(RefCrc("0" + second), pos);
  const std::string key = Forge("", pos - 1);

  const std::vector<std::pair<std::string, std::string>> orders = {{first, second}, {second, first}};
  for (const auto& [a, b] : orders) {
    HashRing ring;
    ring.Add(a);
    ring.Add(b);
    EXPECT_EQ(ring.Get(key).value(), b) << "added " << a << " then " << b;
  }
}

}  // namespace
}  // namespace agent::base
