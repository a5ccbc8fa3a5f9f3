#include "base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>

namespace agent::base {
namespace {

// 16 bytes from the kernel's generator in one call; should it ever fail,
// from a per-thread generator seeded by it.
void RandomBytes(std::array<uint8_t, 16>& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == out.size()) return;
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  for (auto& byte : out) byte = static_cast<uint8_t>(fallback());
}

}  // namespace

std::string NewUuid() {
  std::array<uint8_t, 16> raw{};
  RandomBytes(raw);
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[raw[i] >> 4];
    text += kHex[raw[i] & 0x0f];
  }
  return text;
}

}  // namespace agent::base
