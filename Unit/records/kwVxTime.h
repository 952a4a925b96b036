#pragma once
// The instrument's packed 32-bit device time, its text form, its calendar date-time, order
// and seconds count since 2000-01-01 00:00:00.
#include <cstdint>
#include <string>

#include "core/kwUtils.h"

namespace verdanix {

// Thrown when the fields of a time form no valid calendar date-time.
class DateConversionError : public kw::Exception {
public:
  using kw::Exception::Exception;
};

// Two 16-bit words in host order:
//   word0: second bits 0-5, minute 6-11, month 12-15
//   word1: hour bits 0-4, day 5-9, year minus 2000 10-15
// No field is checked when a time is built; out-of-calendar values stay as they are.
struct TVerdanixTime {
  uint16_t word0 = 0;
  uint16_t word1 = 0;

  int second() const { return word0 & 0x3F; }
  int minute() const { return (word0 >> 6) & 0x3F; }
  int month() const { return (word0 >> 12) & 0x0F; }
  int hour() const { return word1 & 0x1F; }
  int day() const { return (word1 >> 5) & 0x1F; }
  int year() const { return 2000 + ((word1 >> 10) & 0x3F); }

  // From the four body bytes of a time record: word0 = b1*256+b2, word1 = b3*256+b4.
  static TVerdanixTime fromBytes(const unsigned char* body);
  // Packs the fields without checking them; each is cut to its bit width (the year to
  // year-2000 mod 64). Use packDeviceTime when the fields come from outside.
  static TVerdanixTime pack(int year, int month, int day, int hour, int minute, int second);
};

// Packs a calendar date-time; false (and nothing written) when the year lies outside
// 2000..2063 or another field does not fit its bits, so a time never wraps silently.
bool packDeviceTime(int year, int month, int day, int hour, int minute, int second,
                    TVerdanixTime& out);

// "%d:%02d:%02d  %d.%d.%d": hour, minute, second, day, month, year. Accepts every bit pattern.
std::string formatDeviceTime(const TVerdanixTime& time);

// Calendar date-times are days since 2000-01-01 00:00:00 with the time of day as fraction.
// Throws DateConversionError when the fields form no valid date-time.
double encodeDateTime(int year, int month, int day, int hour, int minute, int second);
// The inverse of encodeDateTime, rounded to the nearest second.
void decodeDateTime(double dateTime, int& year, int& month, int& day, int& hour, int& minute,
                    int& second);

// The calendar date-time of a time; throws DateConversionError on an invalid one.
double toDateTime(const TVerdanixTime& time);
// Whole seconds from 2000-01-01 00:00:00; throws DateConversionError on an invalid time.
int secondsSince2000(const TVerdanixTime& time);
// The seconds count of a measurement's time for the reference lists of `list` (named in the
// log); false, logged, for a time that is no calendar date, which then has no reference.
bool measurementSeconds(const TVerdanixTime& time, const char* list, int& seconds);
// -1, 0 or 1 by calendar date-time; throws DateConversionError when either is invalid.
int compareTimes(const TVerdanixTime& a, const TVerdanixTime& b);

inline bool operator<(const TVerdanixTime& a, const TVerdanixTime& b) { return compareTimes(a, b) < 0; }
inline bool operator>(const TVerdanixTime& a, const TVerdanixTime& b) { return compareTimes(a, b) > 0; }
inline bool operator<=(const TVerdanixTime& a, const TVerdanixTime& b) { return compareTimes(a, b) <= 0; }
inline bool operator>=(const TVerdanixTime& a, const TVerdanixTime& b) { return compareTimes(a, b) >= 0; }
inline bool operator==(const TVerdanixTime& a, const TVerdanixTime& b) { return compareTimes(a, b) == 0; }
inline bool operator!=(const TVerdanixTime& a, const TVerdanixTime& b) { return compareTimes(a, b) != 0; }

// The same bit pattern (no calendar check, never throws).
inline bool sameWords(const TVerdanixTime& a, const TVerdanixTime& b) {
  return a.word0 == b.word0 && a.word1 == b.word1;
}

}  // namespace verdanix

// The device time is used across the program without its namespace.
using verdanix::TVerdanixTime;
using verdanix::formatDeviceTime;
