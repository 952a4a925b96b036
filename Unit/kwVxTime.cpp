/*
 * Converts instrument times between a packed two-word form and a day count since 2000-01-01 with
 * the time of day as a fraction, and checks that dates are real. fromBytes reads the packed words
 * from a body, pack and packDeviceTime build them, and formatDeviceTime prints them. toDateTime
 * and encodeDateTime validate the fields and throw DateConversionError on impossible dates;
 * decodeDateTime inverts encodeDateTime. secondsSince2000 and compareTimes both go through
 * toDateTime, so invalid packed fields throw there too.
 */
#include "kwVxTime.h"

#include <cmath>
#include <cstdio>

namespace verdanix {

namespace {

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects month 1 to 12, since it indexes month - 1; isValidDateTime checks the month before
  // calling.
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days from 2000-01-01 to the given date (proleptic Gregorian calendar).
long daysFrom2000(int year, int month, int day) {
  // Days from civil, shifted so that 2000-01-01 is 0.
  int y = year - (month <= 2 ? 1 : 0);
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  // Counts months from March, so a leap day ends a year: March gives 0, January 10, February 11.
  long mp = (month + 9) % 12;
  // Traced for 2000-01-01: y=1999, era=4, yoe=399, mp=10, doy=306, doe=146037, and
  // 4*146097+146037-730425 gives 0.
  long doy = (153 * mp + 2) / 5 + day - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 730425;  // 730425: days from 0000-03-01 to 2000-01-01
}

[[noreturn]] void throwInvalid(int year, int month, int day, int hour, int minute, int second) {
  char text[96];
  // Fields are zero-padded, so month 2 and day 30 of 2024 read "2024-02-30 ...".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                minute, second);
  std::string message = std::string("''") + text + "'' is not a valid date and time";
  kw::logPrint("%s\n", message.c_str());
  throw DateConversionError(message);
}

}  // namespace

TVerdanixTime TVerdanixTime::fromBytes(const unsigned char* body) {
  TVerdanixTime t;
  // Big-endian: bytes 0x12, 0x34 give the word 0x1234.
  t.word0 = static_cast<uint16_t>(body[0] * 256 + body[1]);
  t.word1 = static_cast<uint16_t>(body[2] * 256 + body[3]);
  return t;
}

TVerdanixTime TVerdanixTime::pack(int year, int month, int day, int hour, int minute, int second) {
  TVerdanixTime t;
  // Bits 0-5 hold the second, 6-11 the minute and 12-15 the month; in word1, bits 0-4 the hour,
  // 5-9 the day and 10-15 the year minus 2000. The masks drop bits that do not fit.
  t.word0 = static_cast<uint16_t>((second & 0x3F) | ((minute & 0x3F) << 6) | ((month & 0x0F) << 12));
  t.word1 = static_cast<uint16_t>((hour & 0x1F) | ((day & 0x1F) << 5) | (((year - 2000) & 0x3F) << 10));
  return t;
}

bool packDeviceTime(int year, int month, int day, int hour, int minute, int second,
                    TVerdanixTime& out) {
  // These bounds follow the field widths, not the calendar: month 0 or day 31 of February pass
  // here and fail only in encodeDateTime.
  if (year < 2000 || year > 2063 || month < 0 || month > 15 || day < 0 || day > 31 || hour < 0 ||
      hour > 31 || minute < 0 || minute > 63 || second < 0 || second > 63)
    return false;
  out = TVerdanixTime::pack(year, month, day, hour, minute, second);
  return true;
}

std::string formatDeviceTime(const TVerdanixTime& time) {
  char text[64];
  // The hour, day and month are not padded, and two spaces separate time from date.
  std::snprintf(text, sizeof text, "%d:%02d:%02d  %d.%d.%d", time.hour(), time.minute(),
                time.second(), time.day(), time.month(), time.year());
  return text;
}

bool isValidDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > daysInMonth(year, month)) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

double encodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (!isValidDateTime(year, month, day, hour, minute, second))
    throwInvalid(year, month, day, hour, minute, second);
  double days = static_cast<double>(daysFrom2000(year, month, day));
  // Adds the time of day as a fraction, so 12:00:00 adds 0.5.
  return days + (hour * 3600 + minute * 60 + second) / 86400.0;
}

void decodeDateTime(double dateTime, int& year, int& month, int& day, int& hour, int& minute,
                    int& second) {
  // Rounds to whole seconds first, so a value just short of midnight becomes 00:00:00 of the next
  // day.
  long long total = std::llround(dateTime * 86400.0);
  // Floor division: total -1 gives days -1 and rest 86399, 23:59:59 on 1999-12-31.
  long long days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  long long rest = total - days * 86400;
  hour = static_cast<int>(rest / 3600);
  minute = static_cast<int>(rest / 60 % 60);
  second = static_cast<int>(rest % 60);
  // Civil from days, with 2000-01-01 as day 0.
  long long z = days + 730425;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months counted from March map back: mp 0-9 give March to December, 10 and 11 give January and
  // February, which belong to the next year.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

double toDateTime(const TVerdanixTime& time) {
  return encodeDateTime(time.year(), time.month(), time.day(), time.hour(), time.minute(),
                        time.second());
}

int secondsSince2000(const TVerdanixTime& time) {
  double days = toDateTime(time) - 0.0;  // 2000-01-01 00:00:00 is day 0
  // The 0.5 rounds to the nearest second, absorbing floating-point error in the fraction.
  return static_cast<int>(days * 86400.0 + 0.5);
}

int compareTimes(const TVerdanixTime& a, const TVerdanixTime& b) {
  double da = toDateTime(a);
  double db = toDateTime(b);
  // Compares day values, so an invalid field in either time throws instead of comparing.
  return da < db ? -1 : (da > db ? 1 : 0);
}

}  // namespace verdanix
