/*
 * Turns the text of the kernel's statistics file into per-CPU times and scheduler totals.
 * CurrentProcStat reads the file and ParseProcStat picks its lines by their first word, leaving
 * the cpu lines to ParseCpuFields. Lines with other keys are ignored, and a total whose line is
 * absent stays 0.
 */
#include "host/proc_stat.h"

#include <array>
#include <vector>

#include "host/read_file.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::host {
namespace {

// Column i of a cpu line sets the field kColumns[i]; the 9th (guest) is the
// one column left out of Total.
constexpr std::array<uint64_t CpuUsage::*, 9> kColumns = {
    &CpuUsage::User, &CpuUsage::Nice,    &CpuUsage::System, &CpuUsage::Idle,  &CpuUsage::Iowait,
    &CpuUsage::Irq,  &CpuUsage::SoftIrq, &CpuUsage::Steal,  &CpuUsage::Guest,
};
constexpr std::size_t kGuestColumn = 8;

CpuUsage ParseCpuFields(const std::vector<std::string_view>& words) {
  CpuUsage cpu;
  // Word 0 is the key, so numbers start at 1. The column comes from the word's position, so a word
  // that fails to convert does not shift those after it.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t column = i - 1;
    auto number = ParseUint64(words[i]);
    if (!number) {
      log::WARN("[funcs][parseCpuFields] convert cpu field to uint64 failed:", number.error());
      continue;
    }
    if (column < kColumns.size()) cpu.*kColumns[column] = *number;
    // For "cpu 10 20 30 40 0 0 0 0 5 7" Guest is 5 and Total is 107: the tenth number has no field
    // but still counts.
    if (column != kGuestColumn) cpu.Total += *number;
  }
  return cpu;
}

uint64_t ParseCounter(std::string_view word) { return ParseUint64(word).value_or(0); }

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    Fields(NextLine(text), words);
    if (words.size() < 2) continue;
    const std::string_view key = words[0];
    if (key.starts_with("cpu")) {
      // The prefix takes in both "cpu" and "cpu0"; should a key repeat, the later line wins.
      stat.Cpus.insert_or_assign(std::string(key), ParseCpuFields(words));
    } else if (key == "ctxt") {
      stat.Ctxt = ParseCounter(words[1]);
    } else if (key == "processes") {
      stat.Processes = ParseCounter(words[1]);
    } else if (key == "procs_running") {
      stat.ProcsRunning = ParseCounter(words[1]);
    } else if (key == "procs_blocked") {
      stat.ProcsBlocked = ParseCounter(words[1]);
    }
  }
  return stat;
}

std::expected<ProcStat, std::string> CurrentProcStat(std::string_view root) {
  auto text = ReadProcFile(UnderRoot(root, "proc/stat"), kProcStatLimit);
  if (!text) {
    // Logged first, because the next line moves the error text away.
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.error());
    return std::unexpected(std::move(text.error()));
  }
  return ParseProcStat(*text);
}

}  // namespace agent::host
