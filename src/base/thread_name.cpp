/*
 * Names the calling thread through pthreads; ScopedThreadName reads the old name before setting
 * the new one and restores it on destruction, so it must be destroyed on the thread that created
 * it.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <array>

namespace agent::base {
namespace {

constexpr std::size_t kNameBytes = 15;  // the kernel's limit, without the NUL

}  // namespace

void NameThisThread(std::string_view name) {
  // Zero-filled and one byte longer than the copy, so a cut name still ends in a NUL.
  std::array<char, kNameBytes + 1> cut{};
  name.copy(cut.data(), kNameBytes);
  ::pthread_setname_np(::pthread_self(), cut.data());
}

std::string ThisThreadName() {
  std::array<char, kNameBytes + 1> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return {};
  return name.data();
}

ScopedThreadName::ScopedThreadName(std::string_view name) : old_(ThisThreadName()) { NameThisThread(name); }

ScopedThreadName::~ScopedThreadName() { NameThisThread(old_); }

}  // namespace agent::base
