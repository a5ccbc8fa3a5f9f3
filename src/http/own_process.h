// The agent's own process figures for the statistics snapshot, read from
// <root>/proc/self/stat and the boot time in <root>/proc/stat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/stats.h"

namespace agent::http {

// `now_unix` is the current time in Unix seconds (fractions kept).
// `ticks_per_second` is the kernel's clock tick rate (USER_HZ), `page_size`
// in bytes. CPU percent = (user + system time) x 100 / seconds since the
// process started, 0 when no time has passed; memory = resident bytes >> 20.
// A figure whose file cannot be read or parsed is left out.
OwnProcess ReadOwnProcess(std::string_view root, double now_unix, int64_t ticks_per_second, int64_t page_size);

// The live process, with the system's tick rate and page size.
OwnProcess CurrentOwnProcess();

// "2024-03-05T14:07:09+08:00": `unix_seconds` in the local zone.
std::string LocalRfc3339(int64_t unix_seconds);

}  // namespace agent::http
