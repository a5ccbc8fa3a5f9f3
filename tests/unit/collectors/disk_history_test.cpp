/*
 * Checks how two readings of a disk's counters become per-second rates, and how DiskHistory keeps
 * the newest and the previous record of a device. ComputeIoRates is tested by itself on pairs of
 * records made in the test. The history tests then feed samples in time order and read differences
 * back through IODelta or a copy of the map. The last test renders such a copy as JSON under
 * several time zones, for which it changes the TZ variable of the process and puts it back at the
 * end.
 */
#include "collectors/disk_history.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::collectors {
namespace {

using std::chrono::milliseconds;

// A whole second, so the millisecond offsets in the tests decide by themselves in which second a
// record falls.
const base::TimePoint kStart{std::chrono::seconds(1700000000)};

// Just the device, the time and the sectors read vary. The other counters are equal in all these
// records, so differences show up only in IOReadSectors and IOTs.
host::DiskStats Record(std::string device, milliseconds at, uint64_t read_sectors = 0) {
  host::DiskStats r;
  r.Device = std::move(device);
  r.ReadRequests = 1;
  r.ReadSectors = read_sectors;
  r.TS = kStart + at;
  return r;
}

TEST(ComputeIoRates, Table) {
  struct Case {
    const char* name;
    milliseconds apart;
    host::DiskStats delta;  // counters added to the previous record
    // Empty where no rates can be computed; otherwise the fields not named in a case are expected
    // to be 0.
    std::optional<IoRates> want;
    bool near_wrap = false;  // the previous millisecond fields stand 100 ms before 2^32
  };
  // A sector is 512 bytes, and the division by whole seconds comes before the multiplication: 7
  // sectors in 2 s give 7 / 2 = 3, then 3 * 512 = 1536 bytes. In that case Await 10 comes from 100
  // ms over 5 requests and 2 seconds, and Util 25 from 500 ms busy in 2000. Gaps are cut to whole
  // seconds, so 1900 ms divides by 1 and 999 ms yields no rates. The Delta fields hold the request
  // differences undivided, such as 3 beside a rate of 1.
  const Case cases[] = {
      {"10 sectors in one second",
       milliseconds(1000),
       {.ReadRequests = 2, .ReadSectors = 10, .MsecRead = 8},
       IoRates{.ReadBytes = 5120, .ReadRequests = 2, .Await = 4, .ReadRequestsDelta = 2}},
      {"1.9 s count as one whole second",
       milliseconds(1900),
       {.ReadRequests = 3, .ReadMerged = 5, .WriteRequests = 7, .WriteMerged = 9, .WriteSectors = 3},
       IoRates{.WriteBytes = 1536,
               .ReadRequests = 3,
               .WriteRequests = 7,
               .ReadMerged = 5,
               .WriteMerged = 9,
               .ReadRequestsDelta = 3,
               .WriteRequestsDelta = 7}},
      {"rates divide in whole numbers",
       milliseconds(2000),
       {.ReadRequests = 3, .ReadSectors = 7, .MsecRead = 50, .WriteRequests = 2, .MsecWrite = 50, .MsecTotal = 500},
       IoRates{.ReadBytes = 1536,
               .ReadRequests = 1,
               .WriteRequests = 1,
               .Await = 10,
               .Util = 25,
               .ReadRequestsDelta = 3,
               .WriteRequestsDelta = 2}},
      {"busy longer than the gap is 100 percent", milliseconds(1000), {.MsecTotal = 1500}, IoRates{.Util = 100}},
      {"no request, no await", milliseconds(1000), {.MsecRead = 70}, IoRates{}},
      {"millisecond counters wrap at 2^32",
       milliseconds(1000),
       {.ReadRequests = 2, .MsecRead = 150, .WriteRequests = 2, .MsecWrite = 250, .MsecTotal = 400},
       IoRates{.ReadRequests = 2,
               .WriteRequests = 2,
               .Await = 100,
               .Util = 40,
               .ReadRequestsDelta = 2,
               .WriteRequestsDelta = 2},
       true},
      {"less than a second apart", milliseconds(999), {.ReadSectors = 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Non-zero starting counters make sure that differences, not absolute values, enter the rates.
    host::DiskStats p{.ReadRequests = 100,
                      .ReadMerged = 10,
                      .ReadSectors = 1000,
                      .MsecRead = 400,
                      .WriteRequests = 50,
                      .WriteMerged = 5,
                      .WriteSectors = 500,
                      .MsecWrite = 200,
                      .MsecTotal = 1000,
                      .TS = kStart};
    if (c.near_wrap) {
      // This is 2^32 - 100. Adding 150 wraps the new MsecRead to 50, yet the difference must still
      // count as 150. With 250 for writes, that is 400 ms over 4 requests, so Await is 100.
      p.MsecRead = p.MsecWrite = p.MsecTotal = 0xFFFFFFFFu - 99;
    }
    // The newer record starts as a copy, so a case lists only what changed in between.
    host::DiskStats n = p;
    n.ReadRequests += c.delta.ReadRequests;
    n.ReadMerged += c.delta.ReadMerged;
    n.ReadSectors += c.delta.ReadSectors;
    // The kernel prints the millisecond fields in 32 bits.
    n.MsecRead = static_cast<uint32_t>(n.MsecRead + c.delta.MsecRead);
    n.WriteRequests += c.delta.WriteRequests;
    n.WriteMerged += c.delta.WriteMerged;
    n.WriteSectors += c.delta.WriteSectors;
    n.MsecWrite = static_cast<uint32_t>(n.MsecWrite + c.delta.MsecWrite);
    n.MsecTotal = static_cast<uint32_t>(n.MsecTotal + c.delta.MsecTotal);
    n.TS = kStart + c.apart;
    const auto got = ComputeIoRates(n, p);
    // Fatal, because the comparisons below dereference both optionals. Once they agree, an empty
    // result means there is nothing more to compare.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->ReadBytes, c.want->ReadBytes) << c.name;
    EXPECT_EQ(got->WriteBytes, c.want->WriteBytes) << c.name;
    EXPECT_EQ(got->ReadRequests, c.want->ReadRequests) << c.name;
    EXPECT_EQ(got->WriteRequests, c.want->WriteRequests) << c.name;
    EXPECT_EQ(got->Await, c.want->Await) << c.name;
    EXPECT_EQ(got->ReadMerged, c.want->ReadMerged) << c.name;
    EXPECT_EQ(got->WriteMerged, c.want->WriteMerged) << c.name;
    EXPECT_EQ(got->Util, c.want->Util) << c.name;
    EXPECT_EQ(got->ReadRequestsDelta, c.want->ReadRequestsDelta) << c.name;
    EXPECT_EQ(got->WriteRequestsDelta, c.want->WriteRequestsDelta) << c.name;
  }
}

TEST(DiskHistory, PairsShiftAndSameSecondSamplesAreNotTaken) {
  DiskHistory history;
  history.UpdateDiskStats({Record("sda", milliseconds(0), 100)});
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 0u);  // seen once: no pair yet
  EXPECT_EQ(history.GetDiskStats().at("sda").previous, nullptr);

  history.UpdateDiskStats({Record("sda", milliseconds(1000), 110)});
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 10u);
  // IOTs gives the time between the two records in milliseconds.
  EXPECT_EQ(history.IODelta("sda", IOTs), 1000u);

  // Within the same whole second as the newest record: the pair stays.
  history.UpdateDiskStats({Record("sda", milliseconds(1900), 500)});
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 10u);

  history.UpdateDiskStats({Record("sda", milliseconds(2000), 130)});
  // 130 - 110 = 20: the difference is taken from the record at 1000 ms, which shows that the one
  // with 500 sectors was never stored.
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 20u);
  // An unknown device reads 0, just like a device seen once, so 0 alone does not tell the caller
  // which it was.
  EXPECT_EQ(history.IODelta("sdz", IOReadSectors), 0u);
}

TEST(DiskHistory, RebuiltWhenTheDeviceCountChanges) {
  DiskHistory history;
  // Two devices are held from here on. The rebuild is triggered by comparing the number of records
  // read with the number held, not by comparing names.
  history.UpdateDiskStats({Record("sda", milliseconds(0), 1), Record("sdb", milliseconds(0), 1)});
  history.UpdateDiskStats({Record("sda", milliseconds(1000), 2), Record("sdb", milliseconds(1000), 3)});

  // sdb vanished: dropped, and sda keeps a full pair.
  history.UpdateDiskStats({Record("sda", milliseconds(2000), 4)});
  auto map = history.GetDiskStats();
  EXPECT_EQ(map.size(), 1u);
  // The rebuild carries the old newest record over as the previous one: 4 - 2 = 2 sectors.
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 2u);

  // Same count, another device: the vanished one stays with its last pair.
  history.UpdateDiskStats({Record("sdc", milliseconds(3000), 1)});
  map = history.GetDiskStats();
  // One record read and one device held are equal counts, so no rebuild takes place and sdc is
  // simply added beside sda.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(history.IODelta("sda", IOReadSectors), 2u);
  EXPECT_NE(map.at("sdc").newest, nullptr);

  // Now the counts differ again (1 read, 2 held): rebuilt from this sample.
  history.UpdateDiskStats({Record("sdc", milliseconds(4000), 9)});
  map = history.GetDiskStats();
  ASSERT_EQ(map.size(), 1u);
  // sda is gone, while sdc was paired with its record from 3000 ms: 9 - 1 = 8.
  EXPECT_EQ(history.IODelta("sdc", IOReadSectors), 8u);
}

TEST(DiskHistory, CopyIsNotChangedByLaterSamples) {
  DiskHistory history;
  history.UpdateDiskStats({Record("sda", milliseconds(0), 1)});
  const auto copy = history.GetDiskStats();
  history.UpdateDiskStats({Record("sda", milliseconds(1000), 2)});
  // The copy keeps both its record and its missing previous one, although the history behind it
  // now has a full pair.
  EXPECT_EQ(copy.at("sda").newest->ReadSectors, 1u);
  EXPECT_EQ(copy.at("sda").previous, nullptr);
}

TEST(DiskStatsJson, NewestFirstAndTheTimeInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* ts;
  };
  // POSIX zone strings count the offset west of Greenwich as positive, so "CST-8" is eight hours
  // ahead of UTC and "EST5" five behind.
  const Case cases[] = {
      {"CST-8", "2023-11-15T06:13:20.5+08:00"},
      {"UTC0", "2023-11-14T22:13:20.5Z"},
      {"EST5", "2023-11-14T17:13:20.5-05:00"},
  };
  DiskHistory history;
  host::DiskStats sda{.Major = 8, .Device = "sda", .ReadRequests = 3, .MsecWeightedTotal = 9};
  // The extra 500 ms must be printed as ".5", without trailing zeros.
  sda.TS = base::TimePoint(std::chrono::milliseconds(1700000000500));
  history.UpdateDiskStats({sda});
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The history is filled once, before the loop, so the zone in force when the JSON is made
    // decides the text.
    const auto json = DiskStatsJson(history.GetDiskStats());
    EXPECT_EQ(json.dump(),
              std::string(R"({"sda":[{"Major":8,"Minor":0,"Device":"sda","ReadRequests":3,"ReadMerged":0,)"
                          R"("ReadSectors":0,"MsecRead":0,"WriteRequests":0,"WriteMerged":0,"WriteSectors":0,)"
                          R"("MsecWrite":0,"IosInProgress":0,"MsecTotal":0,"MsecWeightedTotal":9,"TS":")") +
                  c.ts + "\"},null]}");
  }
  // An unset TZ differs from an empty one, so it is removed rather than set to "". The loop uses
  // EXPECT, which lets a failed comparison still reach this restore.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(DiskStatsJson({}).dump(), "{}");
}

}  // namespace
}  // namespace agent::collectors
