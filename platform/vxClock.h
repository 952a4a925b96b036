#pragma once
// The computer's clock, one place for the local and UTC "now", and calendar arithmetic.
// Tests replace the clock with a fixed one.
#include <cstdint>

namespace vx {

// A broken-down date-time (Gregorian calendar; month and day count from 1).
struct TDateTimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const TDateTimeFields&) const = default;
};

// True when the fields form a real date-time (month 1-12, day within the month, hour 0-23,
// minute and second 0-59).
bool isValidDateTime(const TDateTimeFields& t);
// Days from 1970-01-01 to the given date (no check; any year).
std::int64_t daysFromCivil(int year, int month, int day);
// Seconds from 1970-01-01 00:00:00 (no check of the fields).
std::int64_t toSeconds(const TDateTimeFields& t);
// The inverse of toSeconds.
TDateTimeFields fromSeconds(std::int64_t seconds);

class TClock {
public:
  virtual ~TClock() = default;
  // The local and the UTC date-time of one and the same instant.
  virtual void now(TDateTimeFields& local, TDateTimeFields& utc) = 0;
  TDateTimeFields localNow();
  TDateTimeFields utcNow();
  // Local minus UTC of one instant, in seconds.
  std::int64_t utcOffsetSeconds();
};

// A clock that always reads the same two date-times.
class TFixedClock : public TClock {
public:
  TFixedClock(const TDateTimeFields& local, const TDateTimeFields& utc) : local_(local), utc_(utc) {}
  void set(const TDateTimeFields& local, const TDateTimeFields& utc) { local_ = local; utc_ = utc; }
  void now(TDateTimeFields& local, TDateTimeFields& utc) override { local = local_; utc = utc_; }

private:
  TDateTimeFields local_, utc_;
};

// The clock the program reads (the system clock unless replaced).
TClock& currentClock();
// Replaces the clock; null restores the system clock. Returns the one replaced (null for the
// system clock). The caller keeps ownership.
TClock* setClock(TClock* replacement);

// Installs a clock for the lifetime of the object (tests).
class TClockOverride {
public:
  explicit TClockOverride(TClock& c) : previous_(setClock(&c)) {}
  ~TClockOverride() { setClock(previous_); }
  TClockOverride(const TClockOverride&) = delete;
  TClockOverride& operator=(const TClockOverride&) = delete;

private:
  TClock* previous_;
};

}  // namespace vx
