/*
 * Checks how a syslog line is recognised as a kernel message and reduced to its text, and how its
 * date becomes a time. AnalysisKlogString yields a facility and a message, or no value when the
 * date is invalid or the facility is not kernel. FormatTime takes month, day and time as separate
 * strings and fills in the current year, which such lines lack.
 */
#include "host/kernel_log_line.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::host {
namespace {

TEST(AnalysisKlogString, Table) {
  struct Case {
    // This is a std::string because the last case starts with a NUL byte, where a plain literal
    // would end; its length of 17 is therefore given.
    std::string line;
    std::optional<std::string> message;  // nullopt: not a kernel line
  };
  // A number in brackets makes its whole word a machine time that is dropped, as with x[1.5]y,
  // while [1.] and [12a.5] do not qualify and stay in the text. The word holding kernel: is
  // dropped too, so kernel:x y z gives y z. An empty message after [1.5] still counts as a kernel
  // line, but a line that ends at kernel: does not.
  const Case cases[] = {
      {"Dec 14 17:45:01 web1 kernel: [1234.567890] EXT4-fs error (device sda1): bad block",
       "EXT4-fs error (device sda1): bad block"},
      {"Dec  4 17:45:01 web1 kernel: [1234.567890] text", "text"},
      {"Dec 14 17:45:01 web1 kernel: Out of memory: Kill process 123", "Out of memory: Kill process 123"},
      {"Dec  4 17:45:01 web1 kernel: Out of memory", "Out of memory"},
      {"Dec 14 17:45:01 web1 sshd[42]: Accepted publickey", std::nullopt},
      {"Dec  4 17:45:01 web1 kernel:", std::nullopt},
      {"Dec 14 17:45:01 web1 kernel:", std::nullopt},
      {"Dec 14 17:45:01 web1 kernel: [1.5]", ""},
      {"Dec 14 17:45:01 web1 kernel: [1.5]  two  blanks", " two  blanks"},
      // The kernel pads its clock inside the brackets: no machine-time field.
      {"Dec 14 17:45:01 web1 kernel: [    0.000000] Linux version", "[    0.000000] Linux version"},
      {"Dec 14 17:45:01 web1 kernel: x[1.5]y text", "text"},
      {"Dec 14 17:45:01 web1 kernel: [12a.5] text", "[12a.5] text"},
      {"Dec 14 17:45:01 web1 kernel: [1.] text", "[1.] text"},
      {"Dec 14 17:45:01 web1 kernel:x y z", "y z"},
      {"dec 04 7:45:01.250 web1 kernel: [1.5] lower case, fraction", "lower case, fraction"},
      {"Dec 14 17:45:01 web1 kernelx: [1.5] other facility", std::nullopt},
      {"Dec 32 17:45:01 web1 kernel: [1.5] bad day", std::nullopt},
      {"Apr 31 17:45:01 web1 kernel: [1.5] bad day", std::nullopt},
      {"Dec 14 24:45:01 web1 kernel: [1.5] bad hour", std::nullopt},
      {"Dec 14 17:5:01 web1 kernel: [1.5] one-digit minute", std::nullopt},
      {"Dec 14 17:45:01x web1 kernel: [1.5] trailing text", std::nullopt},
      {"Dez 14 17:45:01 web1 kernel: [1.5] bad month", std::nullopt},
      {"Dec   4 17:45:01 web1 kernel: [1.5] three blanks", std::nullopt},
      {"2026-12-14T17:45:01+00:00 web1 kernel: [1.5] a b c", std::nullopt},
      {"no date at all in this line", std::nullopt},
      {"", std::nullopt},
      {std::string("\x00\xff\x7f kernel: \x01 \x02 \x03", 17), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = AnalysisKlogString(c.line);
    ASSERT_EQ(got.has_value(), c.message.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->facility, "kernel") << c.line;
      EXPECT_EQ(got->message, *c.message) << c.line;
    }
  }
}

TEST(FormatTime, ReadsLocalTimeOfTheCurrentYear) {
  const auto stamp = FormatTime("Mar", "7", "09:05:03");
  ASSERT_TRUE(stamp.has_value()) << stamp.error();
  std::tm local{};
  // Converting back to local time makes the check hold in any time zone.
  localtime_r(&*stamp, &local);
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  EXPECT_EQ(local.tm_year, today.tm_year);
  // tm_mon counts from 0, so March is 2.
  EXPECT_EQ(local.tm_mon, 2);
  EXPECT_EQ(local.tm_mday, 7);
  EXPECT_EQ(local.tm_hour, 9);
  EXPECT_EQ(local.tm_min, 5);
  EXPECT_EQ(local.tm_sec, 3);
  // The empty day leaves two blanks in the quoted text.
  EXPECT_EQ(FormatTime("Mar", "", "09:05:03").error(),
            "parsing time \"Mar  09:05:03\": not in the layout Jan 2 15:04:05");
}

}  // namespace
}  // namespace agent::host
