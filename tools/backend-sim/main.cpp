// backend-sim: the backend's transfer and heartbeat services on a loopback
// port, for the demo and the integration tests (or on a simulated host's own
// address, inside a network namespace of its own, for the fleet script).
//
//   backend-sim [--listen HOST:PORT] [--print] [--record FILE]
//               [--fail N] [--delay-ms N] [--invalid N]
//               [--zk CONNSTR --register PATH[,PATH...]]
//
// With --zk and --register it registers itself in ZooKeeper under each
// service path, as a backend server does. --record appends one JSON line per
// call: method, receipt time (Unix ms), peer, status code and request.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backend_sim.h"
#include "listen_check.h"

namespace {

constexpr char kUsage[] =
    "usage: backend-sim [--listen HOST:PORT] [--print] [--record FILE] [--fail N] "
    "[--delay-ms N] [--invalid N] [--zk CONNSTR --register PATH[,PATH...]]\n";

constexpr char kDefaultListen[] = "127.0.0.1:18433";

struct Flags {
  agent::sim::BackendSimOptions options;
  int fail = 0;
  int64_t delay_ms = 0;
  int64_t invalid = 0;
  std::string zk;
  std::vector<std::string> register_paths;
};

template <typename Int>
std::optional<Int> ParseCount(std::string_view text) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::expected<Flags, std::string> ParseFlags(int argc, char** argv) {
  Flags flags;
  flags.options.listen = kDefaultListen;
  // Nothing in this process reads the calls back: --record and --print show them.
  flags.options.keep_calls = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--print" && !inline_value) {
      flags.options.print_values = true;
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::unexpected(fmt::format("{} wants a value", arg));
    }
    auto bad = [&] { return std::unexpected(fmt::format("{}: bad value \"{}\"", arg, value)); };
    if (arg == "--listen") {
      flags.options.listen = value;
    } else if (arg == "--record") {
      flags.options.record_file = value;
    } else if (arg == "--fail") {
      auto n = ParseCount<int>(value);
      if (!n) return bad();
      flags.fail = *n;
    } else if (arg == "--delay-ms") {
      auto n = ParseCount<int64_t>(value);
      if (!n) return bad();
      flags.delay_ms = *n;
    } else if (arg == "--zk") {
      flags.zk = value;
    } else if (arg == "--register") {
      flags.register_paths.clear();
      for (size_t start = 0;;) {
        const auto comma = value.find(',', start);
        const auto path = value.substr(start, comma - start);
        if (!path.starts_with('/')) return bad();
        flags.register_paths.emplace_back(path);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--invalid") {
      auto n = ParseCount<int64_t>(value);
      if (!n) return bad();
      flags.invalid = *n;
    } else {
      return std::unexpected(fmt::format("unknown flag {}", arg));
    }
  }
  const bool own_namespace = agent::sim::InOwnNetworkNamespace();
  if (auto ok = agent::sim::CheckListen(flags.options.listen, own_namespace); !ok) return std::unexpected(ok.error());
  if (flags.zk.empty() != flags.register_paths.empty()) {
    return std::unexpected(std::string("--zk and --register go together"));
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    fmt::print(stderr, "backend-sim: {}\n{}", flags.error(), kUsage);
    return 2;
  }

  // Block the stop signals before gRPC starts its threads, so that they all
  // inherit the mask and only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  agent::sim::BackendSim sim(flags->options);
  if (sim.port() == 0) {
    fmt::print(stderr, "backend-sim: cannot listen on {}\n", flags->options.listen);
    return 1;
  }
  sim.FailNext(flags->fail);
  sim.SetDelay(std::chrono::milliseconds(flags->delay_ms));
  sim.SetInvalid(flags->invalid);
  fmt::print("backend-sim listening on {}\n", sim.address());
  if (!flags->zk.empty()) {
    auto nodes = sim.RegisterInZk(flags->zk, flags->register_paths);
    if (!nodes) {
      fmt::print(stderr, "backend-sim: cannot register in ZooKeeper: {}\n", nodes.error());
      return 1;
    }
    fmt::print("backend-sim registered as {}\n", fmt::join(*nodes, " "));
  }
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  sim.Shutdown();
  return 0;
}
