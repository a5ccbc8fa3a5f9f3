/*
 * Recognises kernel lines of the system log and cuts out their message without copying it.
 * AnalysisKlogString splits off the leading fields, finds the day, facility and machine time by
 * position, and uses FormatTime merely to check that the date reads. FormatTime consumes its day
 * and time views piece by piece through TakeNumber and checks the ranges before it builds a time.
 * The message is a view into the given line, so that line's storage must outlive the result.
 */
#include "host/kernel_log_line.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace agent::host {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes one or two leading digits (exactly two when `fixed`) off `text`.
std::optional<int> TakeNumber(std::string_view& text, bool fixed) {
  // On failure the text is left untouched. On success the rest stays for the caller to judge:
  // "17:45:01" gives 17 and leaves ":45:01", while "123" gives 12 and leaves "3", which FormatTime
  // then refuses.
  if (text.empty() || !IsDigit(text[0])) return std::nullopt;
  const bool two = text.size() > 1 && IsDigit(text[1]);
  if (fixed && !two) return std::nullopt;
  int value = text[0] - '0';
  if (two) value = value * 10 + (text[1] - '0');
  text.remove_prefix(two ? 2 : 1);
  return value;
}

// The index counts from 0, as tm_mon and DaysIn expect.
std::optional<int> MonthIndex(std::string_view word) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (base::EqualsIgnoringCase(word, kMonths[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

int DaysIn(int month, int year) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Month 1 is February: 29 days in 2000 and 2024, 28 in 1900.
  return month == 1 && leap ? 29 : kDays[static_cast<std::size_t>(month)];
}

// "[" digits "." digits "]" anywhere in `field`.
bool HasMachineTime(std::string_view field) {
  // A bracket that fails the test does not end the search: in "[a][12.5]" the first one has no
  // digits, and the second one matches.
  for (std::size_t at = field.find('['); at != std::string_view::npos; at = field.find('[', at + 1)) {
    std::size_t i = at + 1;
    const std::size_t int_start = i;
    while (i < field.size() && IsDigit(field[i])) ++i;
    if (i == int_start || i >= field.size() || field[i] != '.') continue;
    const std::size_t frac_start = ++i;
    while (i < field.size() && IsDigit(field[i])) ++i;
    if (i > frac_start && i < field.size() && field[i] == ']') return true;
  }
  return false;
}

}  // namespace

std::expected<std::time_t, std::string> FormatTime(std::string_view month, std::string_view day,
                                                   std::string_view time) {
  // The lambda copies the three views now, because TakeNumber shortens day and time below and the
  // error should quote them whole.
  const auto fail = [month, day, time] {
    return std::unexpected(
        fmt::format("parsing time \"{} {} {}\": not in the layout Jan 2 15:04:05", month, day, time));
  };
  const auto month_index = MonthIndex(month);
  if (!month_index) return fail();
  const auto day_number = TakeNumber(day, false);
  if (!day_number || !day.empty()) return fail();
  const auto hour = TakeNumber(time, false);
  if (!hour || time.empty() || time[0] != ':') return fail();
  time.remove_prefix(1);
  const auto minute = TakeNumber(time, true);
  if (!minute || time.empty() || time[0] != ':') return fail();
  time.remove_prefix(1);
  const auto second = TakeNumber(time, true);
  if (!second) return fail();
  if (!time.empty()) {
    // A fraction of a second may follow: a period or comma and digits.
    if (time.size() < 2 || (time[0] != '.' && time[0] != ',')) return fail();
    for (std::size_t i = 1; i < time.size(); ++i) {
      if (!IsDigit(time[i])) return fail();
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int year = local.tm_year + 1900;
  // Checked here because mktime would accept such values and shift them, turning February 30 into
  // a day in March. The year is needed first, since it decides whether February 29 exists.
  if (*hour > 23 || *minute > 59 || *second > 59 || *day_number < 1 || *day_number > DaysIn(*month_index, year)) {
    return fail();
  }
  std::tm stamp{};
  stamp.tm_year = local.tm_year;
  stamp.tm_mon = *month_index;
  stamp.tm_mday = *day_number;
  stamp.tm_hour = *hour;
  stamp.tm_min = *minute;
  stamp.tm_sec = *second;
  // A negative value lets mktime find out itself whether daylight saving time applies on that
  // date.
  stamp.tm_isdst = -1;
  return std::mktime(&stamp);
}

std::optional<KlogInfo> AnalysisKlogString(std::string_view line) {
  // Only the first eight blank-separated fields matter; the message is the
  // rest of the line as it stands.
  constexpr std::size_t kWanted = 8;
  // Eight is just enough: with a padded day the machine time has index 6 and the message starts at
  // index 7.
  std::array<std::string_view, kWanted> fields;
  std::array<std::size_t, kWanted> starts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < kWanted) {
    const std::size_t blank = line.find(' ', start);
    starts[count] = start;
    fields[count++] = line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (count < 6) return std::nullopt;
  // Two blanks in a row give an empty field. "Dec  4 17:45:01 web1 kernel: Out" has the day at 2,
  // the facility at 5 and "Out" at 6; with a two-digit day each index is one lower. The count of
  // at least 6 covers the facility in both cases.
  const bool padded = fields[1].empty();
  const std::size_t day = padded ? 2 : 1;
  const std::size_t facility = day + 3;
  const std::size_t machine_time = day + 4;
  if (fields[facility].substr(0, fields[facility].find(':')) != "kernel") return std::nullopt;
  if (!FormatTime(fields[0], fields[day], fields[day + 1])) return std::nullopt;
  if (machine_time >= count) return std::nullopt;
  std::size_t from = machine_time;
  if (HasMachineTime(fields[machine_time])) ++from;
  // Cutting from the recorded offset keeps the blanks inside the message. When the machine time is
  // the last field, the message is empty.
  const std::string_view message = line.substr(from < count ? starts[from] : line.size());
  return KlogInfo{"kernel", message};
}

}  // namespace agent::host
