// The per-process files of /proc (stat, status, cmdline, statm) and the
// outputs of the commands the collectors run (ss, top, pgrep, the open-file
// tables and limits).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/command_output.h"
#include "host/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParsePidStat(text);
  (void)ParsePidStatus(text);
  (void)ParseCmdline(text);
  (void)ParseStatmResident(text);
  (void)ParseSocketStates(text);
  (void)ParseTopRows(text);
  (void)ParsePgrepPid(text);
  (void)ParseSysOpenFileStat(text, 0);
  (void)ParseSysOpenFileStat(text, 1);
  return 0;
}
