/*
 * Converts the instrument's packed device time to and from its fields, its text form and a
 * calendar value counted in days since 2000-01-01. pack and packDeviceTime build the two words.
 * encodeDateTime checks the fields with vx::isValidDateTime and throws DateConversionError when
 * they fail. toDateTime, secondsSince2000 and compareTimes all go through it, so each of them
 * throws on an invalid time. measurementSeconds turns that throw into a logged false.
 */
#include "records/kwVxTime.h"

#include <cmath>
#include <cstdio>

#include "vxClock.h"
#include "vxLog.h"

namespace verdanix {

namespace {

constexpr std::int64_t kEpoch2000 = 10957;  // days from 1970-01-01 to 2000-01-01

[[noreturn]] void throwInvalid(int year, int month, int day, int hour, int minute, int second) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                minute, second);
  // The text is wrapped in two pairs of single quotes, e.g. ''2021-02-30 10:00:00'' is not a valid
  // date and time.
  std::string message = std::string("''") + text + "'' is not a valid date and time";
  kw::logPrint("%s\n", message.c_str());
  throw DateConversionError(message);
}

}  // namespace

TVerdanixTime TVerdanixTime::fromBytes(const unsigned char* body) {
  TVerdanixTime t;
  // Each word is big-endian in the record body: bytes 0x12 0x34 give 0x1234.
  t.word0 = static_cast<uint16_t>(body[0] * 256 + body[1]);
  t.word1 = static_cast<uint16_t>(body[2] * 256 + body[3]);
  return t;
}

TVerdanixTime TVerdanixTime::pack(int year, int month, int day, int hour, int minute, int second) {
  TVerdanixTime t;
  // The masks cut each field to its width, so minute 70 becomes 6 (70 & 63).
  t.word0 = static_cast<uint16_t>((second & 0x3F) | ((minute & 0x3F) << 6) | ((month & 0x0F) << 12));
  // Year 2000 packs to 0 and 2063 to 63, while 2064 wraps to 0 and reads back as 2000.
  t.word1 = static_cast<uint16_t>((hour & 0x1F) | ((day & 0x1F) << 5) | (((year - 2000) & 0x3F) << 10));
  return t;
}

bool packDeviceTime(int year, int month, int day, int hour, int minute, int second,
                    TVerdanixTime& out) {
  // The bounds are bit widths, not the calendar: month 0 or day 31 in February pass here and fail
  // only later, in encodeDateTime.
  if (year < 2000 || year > 2063 || month < 0 || month > 15 || day < 0 || day > 31 || hour < 0 ||
      hour > 31 || minute < 0 || minute > 63 || second < 0 || second > 63)
    return false;
  out = TVerdanixTime::pack(year, month, day, hour, minute, second);
  return true;
}

std::string formatDeviceTime(const TVerdanixTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%d:%02d:%02d  %d.%d.%d", time.hour(), time.minute(),
                time.second(), time.day(), time.month(), time.year());
  return text;
}

double encodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (!vx::isValidDateTime({year, month, day, hour, minute, second}))
    throwInvalid(year, month, day, hour, minute, second);
  // Subtracting kEpoch2000 moves day 0 to 2000-01-01, and the time of day adds a fraction:
  // 12:00:00 adds 43200 / 86400 = 0.5.
  double days = static_cast<double>(vx::daysFromCivil(year, month, day) - kEpoch2000);
  return days + (hour * 3600 + minute * 60 + second) / 86400.0;
}

void decodeDateTime(double dateTime, int& year, int& month, int& day, int& hour, int& minute,
                    int& second) {
  // Rounding to whole seconds absorbs the error of the fraction. Adding kEpoch2000 days turns the
  // count back into seconds from 1970-01-01 for vx::fromSeconds.
  std::int64_t total = std::llround(dateTime * 86400.0) + kEpoch2000 * 86400;
  vx::TDateTimeFields f = vx::fromSeconds(total);
  year = f.year;
  month = f.month;
  day = f.day;
  hour = f.hour;
  minute = f.minute;
  second = f.second;
}

double toDateTime(const TVerdanixTime& time) {
  return encodeDateTime(time.year(), time.month(), time.day(), time.hour(), time.minute(),
                        time.second());
}

int secondsSince2000(const TVerdanixTime& time) {
  double days = toDateTime(time);  // 2000-01-01 00:00:00 is day 0
  // Adding 0.5 before the truncating cast rounds non-negative values to the nearest second:
  // 0.999994 days is 86399.48 seconds and gives 86399.
  return static_cast<int>(days * 86400.0 + 0.5);
}

int compareTimes(const TVerdanixTime& a, const TVerdanixTime& b) {
  // Both times are converted before they are compared, so the call throws if either of them is
  // invalid.
  double da = toDateTime(a);
  double db = toDateTime(b);
  return da < db ? -1 : (da > db ? 1 : 0);
}

bool measurementSeconds(const TVerdanixTime& time, const char* list, int& seconds) {
  try {
    seconds = secondsSince2000(time);
    return true;
  } catch (const kw::Exception& e) {
    kw::logPrint("%s::reference -> measurement at %s has no reference: %s\n", list, formatDeviceTime(time).c_str(),
                 e.what());
    return false;
  }
}

}  // namespace verdanix
