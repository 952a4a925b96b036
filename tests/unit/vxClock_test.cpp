/*
 * Checks the calendar arithmetic and the clock interface. toSeconds and fromSeconds convert
 * between field dates and seconds since 1970-01-01 UTC, and isValidDateTime screens fields.
 * currentClock returns the clock a TClockOverride has installed for its scope, or the system clock
 * otherwise. The GPS case checks how unpackCoordinate reads four packed bytes into degrees,
 * minutes and a hemisphere letter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "records/kwGPSCoordinate.h"
#include "vxClock.h"

namespace {

using vx::TDateTimeFields;

TEST(Calendar, SecondsRoundTripAcrossLeapDaysAndCenturies) {
  // The cases cover dates before 1970 (negative seconds), the leap days of 2000 and 1600, and
  // 2100, which is not a leap year.
  const TDateTimeFields cases[] = {
      {1970, 1, 1, 0, 0, 0},    {2000, 1, 1, 0, 0, 0},  {2000, 2, 29, 23, 59, 59},
      {2063, 12, 31, 23, 59, 59}, {1901, 12, 13, 20, 45, 52}, {2100, 3, 1, 12, 0, 0},
      {1600, 2, 29, 1, 2, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::fromSeconds(vx::toSeconds(c)), c) << c.year << "-" << c.month << "-" << c.day;
  }
  EXPECT_EQ(vx::toSeconds({1970, 1, 1, 0, 0, 0}), 0);
  // 30 years of 365 days plus 7 leap days (1972 to 1996) is 10957 days, and 10957 times 86400
  // seconds gives this value.
  EXPECT_EQ(vx::toSeconds({2000, 1, 1, 0, 0, 0}), 946684800);
  EXPECT_EQ(vx::toSeconds({1969, 12, 31, 23, 59, 59}), -1);
}

TEST(Calendar, ValidDateTimes) {
  EXPECT_TRUE(vx::isValidDateTime({2024, 2, 29, 0, 0, 0}));
  EXPECT_TRUE(vx::isValidDateTime({2000, 2, 29, 23, 59, 59}));
  // 2100 is divisible by 100 but not by 400, so it has no 29 February; hours stop at 23, and
  // minutes and seconds stop at 59.
  const TDateTimeFields bad[] = {
      {2023, 2, 29, 0, 0, 0}, {2100, 2, 29, 0, 0, 0}, {2020, 0, 1, 0, 0, 0}, {2020, 13, 1, 0, 0, 0},
      {2020, 4, 31, 0, 0, 0}, {2020, 1, 0, 0, 0, 0},  {2020, 1, 1, 24, 0, 0}, {2020, 1, 1, 0, 60, 0},
      {2020, 1, 1, 0, 0, 60}, {2020, 1, 1, -1, 0, 0},
  };
  for (const auto& b : bad) EXPECT_FALSE(vx::isValidDateTime(b)) << b.month << "/" << b.day;
}

TEST(Clock, ReplacedClockGivesOffsetOfOneInstantAcrossDateLine) {
  // 23:30 UTC on the last day of a year is 01:30 the next day two hours east.
  vx::TFixedClock fixed({2021, 1, 1, 1, 30, 0}, {2020, 12, 31, 23, 30, 0});
  {
    // While this object lives, currentClock returns fixed. Its offset is local minus UTC: 01:30 on
    // 1 January less 23:30 the day before is 7200 seconds.
    vx::TClockOverride use(fixed);
    EXPECT_EQ(vx::currentClock().utcOffsetSeconds(), 7200);
    EXPECT_EQ(vx::currentClock().localNow().year, 2021);
    EXPECT_EQ(vx::currentClock().utcNow().hour, 23);
    // set changes the clock that is already installed; local 19:00 against UTC midnight gives
    // minus five hours.
    fixed.set({2020, 12, 31, 19, 0, 0}, {2021, 1, 1, 0, 0, 0});
    EXPECT_EQ(vx::currentClock().utcOffsetSeconds(), -5 * 3600);
  }
  // Leaving the scope puts the previous clock back.
  EXPECT_NE(&vx::currentClock(), &fixed);
}

TEST(Clock, SystemClockAgreesWithItself) {
  TDateTimeFields local, utc;
  vx::currentClock().now(local, utc);
  EXPECT_TRUE(vx::isValidDateTime(local));
  EXPECT_TRUE(vx::isValidDateTime(utc));
  auto offset = vx::toSeconds(local) - vx::toSeconds(utc);
  EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600 + 60);
}

// The system clock's offset keeps the minutes of half-hour zones (POSIX zone texts, so no
// zone database is needed).
TEST(Clock, SystemClockGivesTheWholeOffsetOfHalfHourZones) {
  // TZ is saved here and put back afterwards, so later tests see the caller's zone.
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  struct Case {
    const char* zone;
    std::int64_t offset;
  } cases[] = {{"IST-5:30", 19800}, {"NST3:30", -12600}, {"ACST-9:30", 34200}, {"NPT-5:45", 20700}, {"UTC0", 0}};
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    // tzset makes the C library reread TZ before the clock asks for local time.
    tzset();
    EXPECT_EQ(vx::currentClock().utcOffsetSeconds(), c.offset) << c.zone;
  }
  if (before) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(GPSCoordinate, PackedBytesAndHemispheres) {
  // c1=0x34 (52), c2=0x12 (18): 0.1852 minutes; c3=0x85: 5 minutes and the hemisphere bit.
  const unsigned char set[4] = {52, 18, 0x85, 49};
  const unsigned char clear[4] = {0, 0, 0x3B, 16};
  // The second argument selects longitude. With the hemisphere bit set, longitude reads W and
  // latitude S; with it clear they read E and N.
  auto lon = verdanix::unpackCoordinate(set, true);
  EXPECT_EQ(lon.degrees, 49);
  EXPECT_DOUBLE_EQ(lon.minutes, 5 + 1852 * 0.0001);
  EXPECT_EQ(lon.hemisphere, 'W');
  EXPECT_EQ(verdanix::unpackCoordinate(set, false).hemisphere, 'S');
  EXPECT_EQ(verdanix::unpackCoordinate(clear, true).hemisphere, 'E');
  auto lat = verdanix::unpackCoordinate(clear, false);
  EXPECT_EQ(lat.hemisphere, 'N');
  // clear has c3 = 0x3B, which is 59 minutes, and no fraction bytes.
  EXPECT_DOUBLE_EQ(lat.minutes, 59.0);
  EXPECT_EQ(verdanix::TGPSCoordinate{}.hemisphere, ' ');
}

}  // namespace
