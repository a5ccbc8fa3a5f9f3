// Socket figures from "ss": TCP state counts and listening ports.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "host/command.h"
#include "host/command_output.h"

namespace agent::host {

inline constexpr std::string_view kSocketSummaryCommand = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// ESTAB, TIME-WAIT and CLOSE-WAIT counts, with a 3-second limit. A failure
// of the command is returned; so is a time-out, as an empty error (it is
// logged here), since counts of 0 would read as data.
[[nodiscard]] std::expected<SocketStates, std::string> SocketStatSummary(const CommandRunner& run = ShellRunner());

// Whether some listening or unconnected TCP/UDP socket has its local address
// ending in `port`, with a 5-second limit. A failure of the command is
// returned; so is a time-out, as an empty error (it is logged here): "not
// listening" would raise a false alarm.
[[nodiscard]] std::expected<bool, std::string> PortListening(uint32_t port, const CommandRunner& run = ShellRunner());

}  // namespace agent::host
