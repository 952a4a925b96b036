/*
 * Converts between broken-down Gregorian date-times and second counts from 1970-01-01, and
 * supplies the clock the program reads. The system clock takes one time() instant and breaks it
 * down twice, so the local and UTC halves of now() describe the same moment. localNow, utcNow and
 * utcOffsetSeconds all go through now(). currentClock reads an atomic pointer and falls back to
 * the static system clock while it is null. setClock swaps that pointer and returns the previous
 * one, so nested replacements come out right only when they are undone in reverse order.
 */
#include "vxClock.h"

#include <atomic>
#include <ctime>

namespace vx {

namespace {

// Divisible by 4 but not by 100, or divisible by 400: 2000 is a leap year and 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12 because it indexes the table; isValidDateTime checks the month before calling
// this.
int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

TDateTimeFields fromTm(const std::tm& t) {
  // tm_sec can be 60 during a leap second; it is clamped to 59 so the result still passes
  // isValidDateTime.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec};
}

class TSystemClock : public TClock {
public:
  void now(TDateTimeFields& local, TDateTimeFields& utc) override {
    std::time_t t = std::time(nullptr);
    std::tm l{}, u{};
    // The reentrant forms fill caller-owned buffers, so concurrent calls share no static tm.
    localtime_r(&t, &l);
    gmtime_r(&t, &u);
    local = fromTm(l);
    utc = fromTm(u);
  }
};

TSystemClock systemClock;
// Null selects the system clock; being atomic, a swap made on one thread is seen whole by readers
// on another.
std::atomic<TClock*> current{nullptr};

}  // namespace

// The year is unrestricted. 2023-02-29 is rejected and 2024-02-29 is accepted.
bool isValidDateTime(const TDateTimeFields& t) {
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  if (t.day > daysInMonth(t.year, t.month)) return false;
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

// Days of a proleptic Gregorian date, counted in 400-year eras.
std::int64_t daysFromCivil(int year, int month, int day) {
  // January and February count as months of the previous year, so each leap day falls last in its
  // year. Trace for 2000-03-01: y=2000, era=5, yoe=0, mp=0, doy=0, doe=0, giving 730485-719468 =
  // 11017.
  std::int64_t y = std::int64_t(year) - (month <= 2 ? 1 : 0);
  // Floor division for negative years: y=-1 gives era -1, not 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Month index that starts at March: March gives 0, January gives 10, February gives 11.
  std::int64_t mp = (month + 9) % 12;
  // Days before the month within the March-based year: mp=1 gives 31 and mp=2 gives 61.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 146097 days. For 1970-01-01 the earlier terms sum to exactly 719468, so that date
  // returns 0.
  return era * 146097 + doe - 719468;
}

std::int64_t toSeconds(const TDateTimeFields& t) {
  return daysFromCivil(t.year, t.month, t.day) * 86400 + std::int64_t(t.hour) * 3600 +
         std::int64_t(t.minute) * 60 + t.second;
}

TDateTimeFields fromSeconds(std::int64_t seconds) {
  // Floor division: -1 second gives day -1 with rest 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Removes the leap days counted so far to get the year of era, 0..399. Trace for 0 seconds:
  // z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, which yields 1970-01-01.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  TDateTimeFields r;
  r.day = int(doy - (153 * mp + 2) / 5 + 1);
  r.month = int(mp < 10 ? mp + 3 : mp - 9);
  // Months from the March-based year's tail (January, February) belong to the next civil year.
  r.year = int(yoe + era * 400 + (r.month <= 2 ? 1 : 0));
  r.hour = int(rest / 3600);
  r.minute = int(rest / 60 % 60);
  r.second = int(rest % 60);
  return r;
}

TDateTimeFields TClock::localNow() {
  TDateTimeFields local, utc;
  now(local, utc);
  return local;
}

TDateTimeFields TClock::utcNow() {
  TDateTimeFields local, utc;
  now(local, utc);
  return utc;
}

std::int64_t TClock::utcOffsetSeconds() {
  TDateTimeFields local, utc;
  now(local, utc);
  // Both fields come from one now() call, so no tick can fall between them. Local 2024-01-02 01:00
  // against UTC 2024-01-01 23:00 gives 7200.
  return toSeconds(local) - toSeconds(utc);
}

TClock& currentClock() {
  TClock* c = current.load();
  return c ? *c : systemClock;
}

// The returned pointer is null when the system clock was in use.
TClock* setClock(TClock* replacement) { return current.exchange(replacement); }

}  // namespace vx
