// Discovery of the host's own address when "ip" is not configured.
//
// Two ways, in order:
//   1. The SSH daemon's configuration: the first line "ListenAddress A" (one
//      blank, nothing else) whose A is a private IPv4 address.
//   2. ZooKeeper: for each server of "zk" (split at ","), up to 10 TCP
//      connections with a 10 s limit each, 6 s apart; the local address of
//      the first connection that opens is the host's address.
// The address found is written into the configuration's "ip".
//
// A run that finds nothing reports it to its caller: at start-up the agent
// cannot work without an address and stops (InitLocalIpOrExit), while the
// delayed re-run of a running agent keeps the address it already has and
// logs the failure (StartLocalIpRediscovery).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ticker.h"

namespace agent::discovery {

inline constexpr char kSshdConfigPath[] = "/etc/ssh/sshd_config";
inline constexpr int kDialAttempts = 10;
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kDialPause{6};
inline constexpr std::chrono::seconds kRediscoveryDelay{600};

// True when "ip" is empty or holds no dotted quad of 1-3 digit groups
// anywhere in it (the search is not anchored: "host-10.1.2.3" needs none).
bool NeedsAddressDiscovery(std::string_view ip);

// The address in `text` in network byte order: 4 bytes for IPv4, 16 for
// IPv6; nullopt when the text is no address (zones are not accepted).
std::optional<std::vector<std::uint8_t>> ParseIP(std::string_view text);

// Whether a parsed address (4 or 16 bytes) is a private IPv4 address:
// 10/8, 172.16/12 or 192.168/16, also in IPv4-mapped IPv6 form.
bool IsPrivateIp(std::span<const std::uint8_t> ip);

// Whether `text` is a usable private address; "", "0.0.0.0", "::" and text
// that does not parse are not.
bool IsUsableAddress(std::string_view text);

// The address of the first acceptable "ListenAddress" line of the SSH
// daemon's configuration at `path`. A file that cannot be read is logged at
// ERROR and gives nullopt, as does a file without such a line.
std::optional<std::string> SshListenAddress(const std::string& path = kSshdConfigPath);

// Opens a TCP connection to `address` ("host:port", "[v6]:port") within
// `timeout`, closes it again and returns the connection's local address
// without its port. Errors read like "dial tcp 127.0.0.1:1: connect:
// Connection refused" or "dial tcp: address 10.0.0.1: missing port in
// address".
std::expected<std::string, std::string> DialLocalAddr(std::string_view address, base::SteadyDuration timeout);

struct LocalIpOptions {
  std::string sshd_config = kSshdConfigPath;
  base::SteadyDuration dial_timeout = kDialTimeout;
  // Sleeps between attempts run on this timer.
  base::Timer* timer = &base::RealTimer();
};

// One discovery run. `verbose` sends the ZooKeeper way's success line to the
// console log instead of the log files. Returns the address stored as "ip",
// or nullopt when every way failed (the configuration is then unchanged) or
// `stop` was requested during a pause.
[[nodiscard]] std::optional<std::string> InitLocalIp(bool verbose, const LocalIpOptions& options = {},
                                                     std::stop_token stop = {});

// The start-up run: verbose; when no way succeeds, prints
// "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList"
// on the console log and ends the process with status 1.
void InitLocalIpOrExit(const LocalIpOptions& options = {});

// Starts the delayed re-run: after `delay` one quiet run. When it finds
// nothing, the failure is logged at ERROR and "ip" keeps its value. The task
// ends after the run, or early when the thread is asked to stop.
[[nodiscard]] std::jthread StartLocalIpRediscovery(LocalIpOptions options = {},
                                                   base::SteadyDuration delay = kRediscoveryDelay);

}  // namespace agent::discovery
