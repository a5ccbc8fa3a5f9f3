// Thread names as top -H, perf, ps -L and /debug/pprof/threads show them.
//
// The kernel keeps 15 bytes of a name; longer names are cut. A thread starts
// with the name of the thread that made it, which is how the threads of the
// libraries (gRPC, ZooKeeper) get a name that tells whose they are.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace agent::base {

// Names the calling thread, cut to 15 bytes.
void NameThisThread(std::string_view name);

// The calling thread's name.
std::string ThisThreadName();

// Names the calling thread for the life of the object, so that the threads
// a library makes meanwhile carry the name; the old name comes back after.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(std::string_view name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  const std::string old_;
};

// A thread named `name` that runs `body`, which may take the thread's stop
// token.
template <typename Body>
std::jthread StartNamedThread(std::string name, Body body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
    NameThisThread(name);
    if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
      body(std::move(stop));
    } else {
      body();
    }
  });
}

}  // namespace agent::base
