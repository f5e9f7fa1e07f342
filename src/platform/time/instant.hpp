// Instants with a time zone, in the manner of Go's time.Time: 64-bit Unix
// seconds (never time_t arithmetic: the target's time_t may be 32 bits),
// nanoseconds within the second, and a zone that is UTC, the process's local
// zone (as the C library sees TZ and /etc/localtime) or a fixed offset.
//
// Civil fields are always read in the instant's own zone. Durations are plain
// int64 nanoseconds, as in Go.
//
// Calendar dates (Date) count days, so the next date is one more and the
// dates between two are a subtraction; Instant::StartOfDate finds the first
// instant of a date on a zone's clock, whatever the clock changes.
//
//   ktime::Instant t = ktime::Now();                 // local zone
//   std::string s = t.In(ktime::Zone::UTC()).FormatRFC3339();
//   auto parsed = ktime::ParseRFC3339("2023-01-15T00:00:00Z");
//   ktime::Instant midnight = ktime::Instant::StartOfDate(t.CalendarDate().Next(), t.zone());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace ktime {

using Duration = std::int64_t; ///< nanoseconds
inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

class Zone {
public:
  enum class Kind : std::uint8_t { kUTC, kLocal, kFixed };

  static Zone UTC() { return Zone(Kind::kUTC, 0); }
  static Zone Local() { return Zone(Kind::kLocal, 0); }
  /// A zone at a fixed offset east of UTC, in seconds. An offset of 0 is still
  /// a fixed zone, not UTC (they differ in comparisons, and UTC prints as "Z").
  static Zone Fixed(int offset_seconds) { return Zone(Kind::kFixed, offset_seconds); }

  [[nodiscard]] Kind kind() const { return kind_; }
  /// The offset east of UTC in force at `unix_seconds`.
  [[nodiscard]] int OffsetAt(std::int64_t unix_seconds) const;

  bool operator==(const Zone &) const = default;

private:
  Zone(Kind kind, int offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  int offset_;
};

/// A calendar date with no zone: days since 1970-01-01 in the proleptic
/// Gregorian calendar, for any year that fits the 64-bit seconds.
class Date {
public:
  /// 1970-01-01.
  constexpr Date() = default;
  static constexpr Date FromDays(std::int64_t days) {
    Date d;
    d.days_ = days;
    return d;
  }
  /// Fields out of range are normalised as Instant::FromCivil does (day 0 is
  /// the last day of the month before).
  static Date FromCivil(std::int64_t year, int month, int day);

  [[nodiscard]] constexpr std::int64_t Days() const { return days_; }
  [[nodiscard]] constexpr Date AddDays(std::int64_t n) const { return FromDays(days_ + n); }
  [[nodiscard]] constexpr Date Next() const { return AddDays(1); }
  [[nodiscard]] std::int64_t Year() const;
  [[nodiscard]] int Month() const; ///< 1..12
  [[nodiscard]] int Day() const;   ///< 1..31

  constexpr auto operator<=>(const Date &) const = default;

private:
  std::int64_t days_ = 0;
};

/// Broken-down time as read on the clock of a zone.
struct Civil {
  std::int64_t year; ///< proleptic Gregorian, year 0 exists
  int month;         ///< 1..12
  int day;           ///< 1..31
  int hour, minute, second;
  std::int32_t nanosecond;
  int weekday; ///< 0 = Sunday
  int offset;  ///< seconds east of UTC in force
};

class Instant {
public:
  /// The zero instant: 0001-01-01 00:00:00 UTC.
  Instant() = default;

  static Instant FromUnix(std::int64_t seconds, std::int32_t nanos, Zone zone);
  /// Go's time.Date: fields out of range are normalised (month 13 is January of
  /// the next year, day 0 the last day of the month before, …). In a zone with
  /// clock changes a reading in a gap or an overlap is resolved as Go does: the
  /// offset is looked up at the reading taken as UTC, then again at the
  /// instant that gives. East of UTC a gap takes the offset before the change
  /// (02:30 → 03:30 CEST) and an overlap the one after; west of UTC the
  /// reverse (02:30 → 01:30 EST; an overlap keeps daylight time).
  static Instant FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                           std::int64_t nanos, Zone zone);

  [[nodiscard]] std::int64_t Unix() const { return seconds_; }
  [[nodiscard]] std::int32_t Nanos() const { return nanos_; }
  [[nodiscard]] Zone zone() const { return zone_; }
  [[nodiscard]] bool IsZero() const;

  /// The first instant of `date` on `zone`'s clock: its midnight or, where a
  /// clock change skips midnight, the first instant that the date has. A
  /// whole second, in `zone`.
  static Instant StartOfDate(Date date, Zone zone);

  [[nodiscard]] Instant In(Zone zone) const { return FromUnix(seconds_, nanos_, zone); }
  [[nodiscard]] Civil ToCivil() const;
  /// The calendar date on the clock of the instant's own zone.
  [[nodiscard]] Date CalendarDate() const;

  [[nodiscard]] Instant Add(Duration d) const;
  /// this − other in nanoseconds, saturating at the int64 range as Go does.
  [[nodiscard]] Duration Sub(const Instant &other) const;
  /// Calendar step (Go's AddDate): same clock time, date moved, then normalised.
  [[nodiscard]] Instant AddDate(int years, int months, int days) const;

  /// Same point on the time line, whatever the zones.
  [[nodiscard]] bool SameInstant(const Instant &o) const {
    return seconds_ == o.seconds_ && nanos_ == o.nanos_;
  }
  [[nodiscard]] bool Before(const Instant &o) const {
    return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && nanos_ < o.nanos_);
  }
  /// Same instant and same zone.
  bool operator==(const Instant &) const = default;

  /// RFC 3339 with a fraction only when non-zero (trailing zeros dropped), "Z"
  /// when the offset in force is zero (whatever the zone), else "±hh:mm".
  /// Fails for a year outside 0..9999 on the zone's clock.
  [[nodiscard]] base::Result<std::string> FormatRFC3339Nano() const;
  /// RFC 3339 with the fraction dropped (not rounded). Years outside 0..9999
  /// are written as they are.
  [[nodiscard]] std::string FormatRFC3339() const;

private:
  std::int64_t seconds_ = -62135596800; // 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;
  Zone zone_ = Zone::UTC();
};

/// The calendar dates of many instants on one zone's clock, for instants that
/// come mostly in time order (the samples of a reply): the span of the last
/// date found is kept, so the zone is asked a few times per date instead of
/// once per instant. Each reader keeps its own; not for use from several
/// threads at once.
class DateFinder {
public:
  /// A date and the Unix second of its start.
  struct Day {
    Date date;
    std::int64_t start = 0; ///< Instant::StartOfDate(date, zone)
  };

  explicit DateFinder(Zone zone) : zone_(zone) {}

  /// The date of `unix_seconds` on the zone's clock.
  [[nodiscard]] const Day &Find(std::int64_t unix_seconds) {
    if (unix_seconds >= from_ && unix_seconds < to_)
      return day_;
    return Refill(unix_seconds);
  }

private:
  const Day &Refill(std::int64_t unix_seconds);

  Zone zone_;
  Day day_;
  std::int64_t from_ = 0, to_ = 0; ///< the seconds known to lie on day_
};

/// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". "Z" gives UTC,
/// an offset a fixed zone with that offset.
[[nodiscard]] base::Result<Instant> ParseRFC3339(std::string_view text);

/// A calendar date "YYYY-MM-DD" (exactly four, two and two digits, a real
/// date), as 00:00:00 UTC of that day.
[[nodiscard]] base::Result<Instant> ParseDate(std::string_view text);

/// The current time in the local zone, through the injectable clock below (a
/// test clock's instants are returned as they are, zone included).
[[nodiscard]] Instant Now();

/// Replaces the clock behind Now() (tests only); an empty function restores
/// the system clock. Not to be called while other threads read the clock.
void SetClockForTesting(std::function<Instant()> clock);

/// Re-reads TZ for the local zone (tests that change TZ call this).
void ResetLocalZone();

} // namespace ktime
