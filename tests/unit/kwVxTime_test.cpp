/*
 * Tests the packed two-word device time: its text and fields, seconds counted from 2000-01-01,
 * calendar ordering, refusal of invalid fields, the limits of packing, and the encode/decode round
 * trip. Formatting always returns text, while comparison and second counting throw
 * DateConversionError when a field is outside the calendar.
 */
#include "records/kwVxTime.h"

#include <gtest/gtest.h>

#include <vector>

using namespace verdanix;

namespace {
TVerdanixTime words(uint16_t w0, uint16_t w1) { return TVerdanixTime{w0, w1}; }
// at() goes through TVerdanixTime::pack, which here accepts fields such as month 13, so the tests
// can build invalid times.
TVerdanixTime at(int y, int mo, int d, int h, int mi, int s) {
  return TVerdanixTime::pack(y, mo, d, h, mi, s);
}
}  // namespace

TEST(DeviceTime, FieldsAndTextOfKnownWords) {
  TVerdanixTime t = words(0x708B, 0x3A4D);
  EXPECT_EQ(formatDeviceTime(t), "13:02:11  18.7.2014");
  EXPECT_EQ(t.year(), 2014);
  EXPECT_EQ(t.month(), 7);
  EXPECT_EQ(t.day(), 18);
  const unsigned char body[] = {0x70, 0x8B, 0x3A, 0x4D};
  // fromBytes takes the high byte of each word first, so 0x70, 0x8B gives 0x708B.
  EXPECT_TRUE(sameWords(TVerdanixTime::fromBytes(body), t));
}

TEST(DeviceTime, TextAcceptsEveryBitPattern) {
  struct Case { uint16_t w0, w1; const char* text; } cases[] = {
      {0x0000, 0x0000, "0:00:00  0.0.2000"},
      {0xFFFF, 0xFFFF, "31:63:63  31.15.2063"},
      {0x0000, 0xFC00, "0:00:00  0.0.2063"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDeviceTime(words(c.w0, c.w1)), c.text);
}

TEST(DeviceTime, SecondsSince2000) {
  EXPECT_EQ(secondsSince2000(words(0x1000, 0x0020)), 0);
  // Adding 0x40 to word0 adds exactly one minute.
  EXPECT_EQ(secondsSince2000(words(0x1040, 0x0020)), 60);
  // 2000 is a leap year: 2000-03-01 is day 60.
  EXPECT_EQ(secondsSince2000(at(2000, 3, 1, 0, 0, 0)), 60 * 86400);
  EXPECT_EQ(secondsSince2000(at(2063, 12, 31, 23, 59, 59)) - secondsSince2000(at(2063, 12, 31, 23, 59, 0)), 59);
  // 2000-01-01 to 2014-07-18 is 5312 days, so 5312 * 86400 + 13 * 3600 + 2 * 60 + 11 = 459003731.
  EXPECT_EQ(secondsSince2000(at(2014, 7, 18, 13, 2, 11)), 459003731);
}

TEST(DeviceTime, OrderByCalendarNotByWords) {
  // A later day in an earlier month has the larger word1 but is the earlier time.
  TVerdanixTime janLate = at(2020, 1, 31, 0, 0, 0);
  TVerdanixTime febEarly = at(2020, 2, 1, 0, 0, 0);
  EXPECT_TRUE(janLate < febEarly);
  EXPECT_TRUE(febEarly > janLate);
  EXPECT_TRUE(janLate == at(2020, 1, 31, 0, 0, 0));
  EXPECT_FALSE(janLate != at(2020, 1, 31, 0, 0, 0));
}

TEST(DeviceTime, InvalidFieldsShowButDoNotCompare) {
  TVerdanixTime good = at(2020, 1, 1, 0, 0, 0);
  TVerdanixTime invalid[] = {
      at(2020, 0, 1, 0, 0, 0),   // month 0
      at(2020, 13, 1, 0, 0, 0),  // month 13
      at(2021, 2, 29, 0, 0, 0),  // past the month's end
      at(2020, 1, 0, 0, 0, 0),   // day 0
      at(2020, 1, 1, 24, 0, 0),  // hour 24
      at(2020, 1, 1, 0, 60, 0),  // minute 60
      at(2020, 1, 1, 0, 0, 60),  // second 60
  };
  for (const auto& t : invalid) {
    EXPECT_FALSE(formatDeviceTime(t).empty());
    // An invalid time throws on either side of a comparison.
    EXPECT_THROW((void)(t < good), DateConversionError);
    EXPECT_THROW((void)(good == t), DateConversionError);
    EXPECT_THROW(secondsSince2000(t), DateConversionError);
  }
  // The same day that is refused in 2021 is accepted in the leap year 2020.
  EXPECT_NO_THROW(secondsSince2000(at(2020, 2, 29, 23, 59, 59)));
  try {
    toDateTime(at(2020, 13, 1, 0, 0, 0));
    FAIL();
  } catch (const DateConversionError& e) {
    EXPECT_STREQ(e.what(), "''2020-13-01 00:00:00'' is not a valid date and time");
  }
}

TEST(DeviceTime, PackRefusesYearsThatWouldWrap) {
  TVerdanixTime t{0x1234, 0x5678};
  // Each refusal returns false and leaves t's words as they were.
  EXPECT_FALSE(packDeviceTime(1999, 12, 31, 23, 59, 59, t));
  EXPECT_FALSE(packDeviceTime(2064, 1, 1, 0, 0, 0, t));
  EXPECT_FALSE(packDeviceTime(2020, 16, 1, 0, 0, 0, t));
  EXPECT_EQ(t.word0, 0x1234);  // untouched
  ASSERT_TRUE(packDeviceTime(2063, 12, 31, 23, 59, 59, t));
  EXPECT_EQ(formatDeviceTime(t), "23:59:59  31.12.2063");
  ASSERT_TRUE(packDeviceTime(2000, 1, 1, 0, 0, 0, t));
  EXPECT_TRUE(sameWords(t, words(0x1000, 0x0020)));
}

TEST(DeviceTime, EncodeDecodeRoundTrip) {
  struct Case { int y, mo, d, h, mi, s; } cases[] = {
      {2000, 1, 1, 0, 0, 0}, {2000, 2, 29, 12, 30, 30}, {2024, 12, 31, 23, 59, 59},
      {1999, 12, 31, 23, 0, 0}, {2100, 3, 1, 1, 2, 3}};
  for (const auto& c : cases) {
    int y, mo, d, h, mi, s;
    decodeDateTime(encodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), y, mo, d, h, mi, s);
    EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s}));
  }
  EXPECT_THROW(encodeDateTime(2100, 2, 29, 0, 0, 0), DateConversionError);
  EXPECT_NO_THROW(encodeDateTime(2000, 2, 29, 0, 0, 0));
}
