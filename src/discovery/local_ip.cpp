/*
 * Finds the host's own address and stores it through config::SetIp. InitLocalIp first scans the
 * sshd configuration for a private ListenAddress; failing that, it dials the servers in Zk in turn
 * and takes the local end of the first connection that opens. DialLocalAddr splits the text,
 * checks the port, resolves, connects under one deadline and asks the socket for its local
 * address. One entry point runs this at once and ends the process on failure, the other runs it
 * later on its own thread.
 */
#include "discovery/local_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "config/writers.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::discovery {
namespace {

// Far beyond any sshd configuration; a larger file is not one.
constexpr std::size_t kMaxSshdConfig = std::size_t{1} << 20;

// Keeps empty pieces, so there is one more piece than separators: "a,,b" gives "a", "", "b", and
// "" gives one empty piece. The pieces are views into `text`, whose storage must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; the error names the address and what
// is wrong with it ("missing port in address", "too many colons in
// address", ...).
std::expected<HostPort, std::string> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("address {}: {}", address, why)); };
  // The last colon is taken as the port separator. Finding one also proves the address non-empty,
  // which front() below relies on.
  const auto last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The bracket must close right before the last colon. For "[::1]:2181" both positions are 5;
    // "[::1]:21:81" has its last colon at 8 and is refused for too many colons, "[::1]x:1" for a
    // missing port.
    if (end + 1 != last_colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(last_colon + 1))};
}

// Numeric host of a socket address ("fe80::1%eth0" keeps its zone).
std::string HostText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

// "ip:port", with brackets around an IPv6 host.
std::string AddressText(const sockaddr* addr, socklen_t len) {
  const std::string host = HostText(addr, len);
  const int port = addr->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port)
                                               : ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Connects to one resolved address before `deadline`; the connected socket
// or the error text.
std::expected<base::UniqueFd, std::string> ConnectBefore(const addrinfo& target,
                                                         std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the wait can be bounded by poll;
  // close-on-exec keeps the socket out of programs the process starts.
  base::UniqueFd fd(::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, target.ai_protocol));
  if (!fd.valid()) return std::unexpected("socket: " + base::ErrnoText(errno));
  if (::connect(fd.get(), target.ai_addr, target.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected("connect: " + base::ErrnoText(errno));
  for (;;) {
    // Rounded up, so a remainder of 0.4 ms still waits 1 ms instead of counting as expired. The
    // time left is worked out afresh in each round, so interrupted polls do not extend the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("i/o timeout"));
    pollfd waiting{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("poll: " + base::ErrnoText(errno));
    if (ready == 0) continue;  // the deadline check above reports the timeout
    // Writable means only that the attempt has finished, even if it was refused; SO_ERROR holds
    // the outcome, with 0 for a connection.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected("connect: " + base::ErrnoText(error));
    return fd;
  }
}

}  // namespace

bool NeedsAddressDiscovery(std::string_view ip) {
  static const RE2 kDottedQuad(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return ip.empty() || !RE2::PartialMatch(ip, kDottedQuad);
}

std::optional<std::vector<std::uint8_t>> ParseIP(std::string_view text) {
  const std::string copy(text);  // inet_pton wants a terminated string
  std::vector<std::uint8_t> bytes(4);
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) return bytes;
  bytes.resize(16);
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

bool IsPrivateIp(std::span<const std::uint8_t> ip) {
  std::span<const std::uint8_t> v4;
  if (ip.size() == 4) {
    v4 = ip;
  } else if (ip.size() == 16) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only the IPv4-mapped form can be private; ::1, ff02::/16 and
    // fe80::/10 are excluded with every other IPv6 address.
    if (!std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix))) return false;
    v4 = ip.subspan(12);
  } else {
    return false;
  }
  // Loopback, link-local multicast and link-local unicast IPv4 addresses
  // lie outside these ranges, so the range test alone rejects them.
  return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
}

bool IsUsableAddress(std::string_view text) {
  if (text.empty() || text == "0.0.0.0" || text == "::") return false;
  auto ip = ParseIP(text);
  return ip && IsPrivateIp(*ip);
}

std::optional<std::string> SshListenAddress(const std::string& path) {
  auto text = base::ReadFileCapped(path, kMaxSshdConfig);
  if (!text) {
    log::ERRORF("[config][getSSHAddr] read {} failed:{}\n", path, text.error());
    return std::nullopt;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // TrimBlanks removes spaces only, so the carriage return of a CRLF file has to go first, or it
    // would stay attached to the address and make it unparsable.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimBlanks(line);
    if (!line.starts_with("ListenAddress")) continue;
    auto parts = Split(line, ' ');
    if (parts.size() == 2 && IsUsableAddress(parts[1])) return std::string(parts[1]);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> DialLocalAddr(std::string_view address, base::SteadyDuration timeout) {
  // Taken once, before the lookup, and shared by the resolved addresses: when the first uses up
  // the time, the next gets no wait of its own.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (address.empty()) return std::unexpected(std::string("dial tcp: missing address"));
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected("dial tcp: " + parts.error());
  const std::string& port_text = parts->port;
  // An empty port also counts as numeric, which is why the range check tests for it separately and
  // "0" is passed on below.
  const bool numeric_port = std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; });
  if (numeric_port && !port_text.empty()) {
    unsigned long number = 0;
    auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), number);
    if (parsed.ec != std::errc() || number > 65535) {
      return std::unexpected(fmt::format("dial tcp: address {}: invalid port", port_text));
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = numeric_port ? AI_NUMERICSERV : 0;
  addrinfo* found = nullptr;
  // Without a host getaddrinfo gives loopback addresses, so ":2181" dials this machine.
  const char* host = parts->host.empty() ? nullptr : parts->host.c_str();
  const char* port = port_text.empty() ? "0" : port_text.c_str();
  if (int rc = ::getaddrinfo(host, port, &hints, &found); rc != 0) {
    return std::unexpected(
        fmt::format("dial tcp: lookup {}: {}", parts->host.empty() ? parts->port : parts->host,
                    rc == EAI_SYSTEM ? base::ErrnoText(errno) : base::LowerFirst(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> targets(found, &::freeaddrinfo);

  // Addresses are tried in the resolver's order; the first error is the
  // one reported.
  std::string first_error;
  for (const addrinfo* target = targets.get(); target != nullptr; target = target->ai_next) {
    auto fd = ConnectBefore(*target, deadline);
    if (!fd) {
      // getaddrinfo succeeds with at least one entry, so leaving the loop without a return means
      // that this text has been set.
      if (first_error.empty()) {
        first_error = fmt::format("dial tcp {}: {}", AddressText(target->ai_addr, target->ai_addrlen), fd.error());
      }
      continue;
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    // The kernel chose the local address by its route to the server, so it is the one this host
    // uses towards that server. `size` goes in as the capacity and comes out as the actual length.
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      return std::unexpected("getsockname: " + base::ErrnoText(errno));
    }
    return HostText(reinterpret_cast<const sockaddr*>(&local), size);
  }
  return std::unexpected(first_error);
}

std::optional<std::string> InitLocalIp(bool verbose, const LocalIpOptions& options, std::stop_token stop) {
  if (auto ssh = SshListenAddress(options.sshd_config)) {
    config::SetIp(*ssh);
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:{}\n", *ssh);
    return ssh;
  }
  // A copy, because Split returns views into it and the loop can run for minutes while SetZk
  // publishes another list; this run stays with the list it began with.
  const std::string zk = config::Current()->Zk;
  for (std::string_view server : Split(zk, ',')) {
    for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
      auto local = DialLocalAddr(server, options.dial_timeout);
      if (local) {
        if (verbose) {
          console::Printf("[INFO][config][InitLocalIp] get local ip success: {}", *local);
        } else {
          log::INFO("[INFO][config][InitLocalIp] get local ip success:", *local);
        }
        config::SetIp(*local);
        return *local;
      }
      console::Printf("[ERROR][config][InitLocalIp] get local addr failed {} dial count: {}", local.error(), attempt);
      // The pause follows the last attempt too, so a server that never answers costs 10 x 6 s = 60
      // s plus the dialling time. A stop request is noticed here; a dial under way runs to its end
      // first.
      if (!options.timer->SleepFor(stop, kDialPause)) return std::nullopt;
    }
    console::Printf("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= {}", server);
  }
  return std::nullopt;
}

void InitLocalIpOrExit(const LocalIpOptions& options) {
  // No stop token is passed, so an empty result can only mean that both ways failed.
  if (InitLocalIp(true, options)) return;
  console::Fatalf("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

// The caller has to keep the returned thread: destroying the jthread requests a stop and joins.
// `options` moves into the thread, but its timer is a bare pointer and must outlive it.
std::jthread StartLocalIpRediscovery(LocalIpOptions options, base::SteadyDuration delay) {
  return base::StartNamedThread("local-ip", [options = std::move(options), delay](std::stop_token stop) {
    if (!options.timer->SleepFor(stop, delay)) return;
    // An empty result also comes from a stop during a pause; the second test keeps that from being
    // logged as a failed search.
    if (InitLocalIp(false, options, stop) || stop.stop_requested()) return;
    // A running agent keeps the address it has rather than stopping over a
    // ZooKeeper outage.
    log::ERRORF("[config][InitLocalIp] get local addr failed from all zk in ZkList, keeping ip: {}\n",
                config::Current()->Ip);
  });
}

}  // namespace agent::discovery
