// Calendar arithmetic on 64-bit Unix seconds, RFC 3339 reading and the clock
// (the text forms are written in format.cpp).
//
// Civil dates use the proleptic Gregorian calendar through day counts relative
// to 1970-01-01 (days_from_civil / civil_from_days), so every year that fits
// the 64-bit seconds works, year 1 and negative years included, whatever the
// width of time_t. Only Zone::Local touches the C library, and only to ask for
// the offset in force at an instant.
#include "platform/time/instant.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

namespace ktime {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor division and modulo (C++ rounds towards zero).
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  return a - FloorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day from 1).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                         // [0, 399]
  const std::int64_t mp = (m + 9) % 12;                           // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;            // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy; // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

constexpr CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;                                      // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool IsLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr int DaysIn(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Go's norm: brings lo into [0, base) by moving whole multiples into hi.
constexpr void Norm(std::int64_t &hi, std::int64_t &lo, std::int64_t base) {
  const std::int64_t carry = FloorDiv(lo, base);
  hi += carry;
  lo -= carry * base;
}

// The C library's offset for the local zone. glibc converts dates far outside
// its tm range with an error; those instants are read as UTC.
int LocalOffset(std::int64_t unix_seconds) {
  // time_t is 64-bit here (_TIME_BITS=64); clamp so that an odd build with a
  // narrower time_t still never wraps.
  using Limits = std::numeric_limits<std::time_t>;
  if (unix_seconds > static_cast<std::int64_t>(Limits::max()) ||
      unix_seconds < static_cast<std::int64_t>(Limits::min()))
    return 0;
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr)
    return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The first Unix second whose reading on `zone`'s clock is `reading` (local
// seconds since 1970-01-01 as if in UTC) or later. Every offset lies within a
// day of UTC, so the answer lies in (reading - 1 day, reading + 1 day]. Away
// from clock changes that is reading - offset; near one, the offset's
// changes in that window are found by probing it hourly and bisecting each
// hour whose ends differ (no zone changes its offset twice within an hour).
std::int64_t FirstReadingAtOrAfter(const Zone &zone, std::int64_t reading) {
  const std::int64_t lo = reading - kSecondsPerDay;
  const std::int64_t hi = reading + kSecondsPerDay;
  const int before = zone.OffsetAt(lo);
  if (zone.OffsetAt(hi) == before && zone.OffsetAt(reading - before) == before)
    return reading - before;

  // Within a segment the offset is constant and the reading rises with the
  // second, so its first second at or after `reading` is found directly; the
  // earliest segment that has one holds the answer.
  std::int64_t from = lo;
  int offset = before;
  for (std::int64_t probe = lo + 3600; from <= hi; probe += 3600) {
    std::int64_t to = hi + 1; // the end of this segment (exclusive)
    if (probe <= hi && zone.OffsetAt(probe) != offset) {
      std::int64_t a = probe - 3600, b = probe; // offset(a) == offset, offset(b) differs
      while (b - a > 1) {
        const std::int64_t mid = a + (b - a) / 2;
        (zone.OffsetAt(mid) == offset ? a : b) = mid;
      }
      to = b;
    } else if (probe <= hi) {
      continue;
    }
    const std::int64_t candidate = std::max(from, reading - offset);
    if (candidate < to)
      return candidate;
    from = to;
    offset = zone.OffsetAt(to);
    probe = to;
  }
  return reading - before; // not reached: the reading at hi is past `reading`
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// A small cursor over the text being parsed, producing Go-style messages:
//   parsing time "<text>" as "<layout>": cannot parse "<rest>" as "<element>"
//   parsing time "<text>": <field> out of range
class Scanner {
public:
  Scanner(std::string_view text, std::string_view layout) : text_(text), layout_(layout) {}

  /// Exactly `width` decimal digits; `element` names the layout element.
  bool Digits(int width, std::string_view element, int &value) {
    value = 0;
    if (rest().size() < static_cast<std::size_t>(width))
      return Fail(element);
    for (int i = 0; i < width; ++i) {
      const char ch = text_[pos_ + static_cast<std::size_t>(i)];
      if (ch < '0' || ch > '9')
        return Fail(element);
      value = value * 10 + (ch - '0');
    }
    pos_ += static_cast<std::size_t>(width);
    return true;
  }

  bool Literal(char ch) {
    if (pos_ >= text_.size() || text_[pos_] != ch)
      return Fail(std::string_view(&ch, 1));
    ++pos_;
    return true;
  }

  [[nodiscard]] bool Peek(char ch) const { return pos_ < text_.size() && text_[pos_] == ch; }
  void Skip() { ++pos_; }
  [[nodiscard]] bool AtEnd() const { return pos_ == text_.size(); }
  [[nodiscard]] std::string_view rest() const { return text_.substr(pos_); }
  [[nodiscard]] std::size_t pos() const { return pos_; }

  bool Fail(std::string_view element) {
    if (error_.empty())
      error_ = "parsing time " + Quote(text_) + " as " + Quote(layout_) + ": cannot parse " +
               Quote(rest()) + " as " + Quote(element);
    return false;
  }
  bool OutOfRange(std::string_view field) {
    if (error_.empty())
      error_ = "parsing time " + Quote(text_) + ": " + std::string(field) + " out of range";
    return false;
  }
  bool ExtraText() {
    if (error_.empty())
      error_ = "parsing time " + Quote(text_) + ": extra text: " + Quote(rest());
    return false;
  }

  [[nodiscard]] const std::string &error() const { return error_; }

private:
  std::string_view text_;
  std::string_view layout_;
  std::size_t pos_ = 0;
  std::string error_;
};

// "YYYY-MM-DD" with range checks of month and day.
bool ScanDate(Scanner &s, int &year, int &month, int &day) {
  if (!s.Digits(4, "2006", year) || !s.Literal('-') || !s.Digits(2, "01", month) ||
      !s.Literal('-') || !s.Digits(2, "02", day))
    return false;
  if (month < 1 || month > 12)
    return s.OutOfRange("month");
  if (day < 1 || day > DaysIn(year, month))
    return s.OutOfRange("day");
  return true;
}

struct Clock {
  std::atomic<bool> overridden{false};
  std::mutex mutex;
  std::function<Instant()> function;
};

Clock &TheClock() {
  static Clock clock;
  return clock;
}

} // namespace

int Zone::OffsetAt(std::int64_t unix_seconds) const {
  switch (kind_) {
  case Kind::kUTC:
    return 0;
  case Kind::kFixed:
    return offset_;
  case Kind::kLocal:
    return LocalOffset(unix_seconds);
  }
  return 0;
}

Date Date::FromCivil(std::int64_t year, int month, int day) {
  std::int64_t y = year;
  std::int64_t m = month - 1;
  Norm(y, m, 12);
  return FromDays(DaysFromCivil(y, static_cast<int>(m) + 1, 1) + (day - 1));
}

std::int64_t Date::Year() const {
  return CivilFromDays(days_).year;
}

int Date::Month() const {
  return CivilFromDays(days_).month;
}

int Date::Day() const {
  return CivilFromDays(days_).day;
}

Instant Instant::StartOfDate(Date date, Zone zone) {
  return FromUnix(FirstReadingAtOrAfter(zone, date.Days() * kSecondsPerDay), 0, zone);
}

Date Instant::CalendarDate() const {
  return Date::FromDays(FloorDiv(seconds_ + zone_.OffsetAt(seconds_), kSecondsPerDay));
}

const DateFinder::Day &DateFinder::Refill(std::int64_t unix_seconds) {
  const Date date = Instant::FromUnix(unix_seconds, 0, zone_).CalendarDate();
  const std::int64_t start = Instant::StartOfDate(date, zone_).Unix();
  const std::int64_t end = Instant::StartOfDate(date.Next(), zone_).Unix();
  day_ = Day{date, start};
  // Only a clock set back across midnight from after it could put a second
  // outside its date's span; such a second is answered on its own.
  if (unix_seconds >= start && unix_seconds < end) {
    from_ = start;
    to_ = end;
  } else {
    from_ = unix_seconds;
    to_ = unix_seconds + 1;
  }
  return day_;
}

Instant Instant::FromUnix(std::int64_t seconds, std::int32_t nanos, Zone zone) {
  Instant t;
  std::int64_t s = seconds;
  std::int64_t n = nanos;
  Norm(s, n, kNanosPerSecond);
  t.seconds_ = s;
  t.nanos_ = static_cast<std::int32_t>(n);
  t.zone_ = zone;
  return t;
}

Instant Instant::FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                           std::int64_t nanos, Zone zone) {
  std::int64_t y = year;
  std::int64_t m = month - 1;
  Norm(y, m, 12);
  std::int64_t sec = second;
  std::int64_t nsec = nanos;
  Norm(sec, nsec, kNanosPerSecond);
  std::int64_t min = minute;
  Norm(min, sec, 60);
  std::int64_t h = hour;
  Norm(h, min, 60);
  std::int64_t d = day;
  Norm(d, h, 24);

  // Day 1 of the normalised month plus (d - 1) days handles any day count.
  const std::int64_t days = DaysFromCivil(y, static_cast<int>(m) + 1, 1) + (d - 1);
  std::int64_t unix = days * kSecondsPerDay + h * 3600 + min * 60 + sec;

  // As Go's time.Date: look the offset up at the clock reading taken as UTC,
  // then again at the instant that offset gives, and use the second answer.
  // Away from clock changes both agree. In a gap or an overlap the result is
  // what Go returns: e.g. 02:30 in Berlin's spring gap becomes 03:30 CEST, in
  // New York's spring gap 01:30 EST.
  const int first = zone.OffsetAt(unix);
  if (first != 0) {
    const int offset = zone.OffsetAt(unix - first);
    unix -= offset;
  }
  return FromUnix(unix, static_cast<std::int32_t>(nsec), zone);
}

bool Instant::IsZero() const {
  return seconds_ == Instant().seconds_ && nanos_ == 0;
}

Civil Instant::ToCivil() const {
  Civil c{};
  c.offset = zone_.OffsetAt(seconds_);
  const std::int64_t local = seconds_ + c.offset;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secs = FloorMod(local, kSecondsPerDay);
  const CivilDate date = CivilFromDays(days);
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7)); // 1970-01-01 was a Thursday
  return c;
}

Instant Instant::Add(Duration d) const {
  // Saturate instead of wrapping: an instant past the 64-bit seconds range is
  // meaningless either way, and a wrap would be undefined behaviour.
  std::int64_t s = d / kSecond;
  std::int64_t n = nanos_ + d % kSecond;
  if (n >= kNanosPerSecond) {
    ++s;
    n -= kNanosPerSecond;
  } else if (n < 0) {
    --s;
    n += kNanosPerSecond;
  }
  std::int64_t sum = 0;
  if (__builtin_add_overflow(seconds_, s, &sum)) {
    sum =
        s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    n = s > 0 ? kNanosPerSecond - 1 : 0;
  }
  Instant t = *this;
  t.seconds_ = sum;
  t.nanos_ = static_cast<std::int32_t>(n);
  return t;
}

Duration Instant::Sub(const Instant &other) const {
  // No 128-bit integers on the 32-bit target: detect overflow step by step and
  // saturate towards the sign of the true difference, as Go does.
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  std::int64_t d = 0;
  if (!__builtin_sub_overflow(seconds_, other.seconds_, &seconds) &&
      !__builtin_mul_overflow(seconds, kSecond, &nanos) &&
      !__builtin_add_overflow(nanos, static_cast<std::int64_t>(nanos_ - other.nanos_), &d))
    return d;
  return Before(other) ? std::numeric_limits<Duration>::min()
                       : std::numeric_limits<Duration>::max();
}

Instant Instant::AddDate(int years, int months, int days) const {
  const Civil c = ToCivil();
  return FromCivil(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
                   c.nanosecond, zone_);
}

namespace {

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)" at fixed places, the way
// every sample's time comes, without the scanner's bookkeeping; false for
// anything it does not take (which the scanner then reads or words an
// error for). What it takes, it reads as the scanner does.
bool ParseRFC3339Quickly(std::string_view t, Instant &out) {
  const auto digit = [&](std::size_t i) { return static_cast<unsigned>(t[i] - '0') <= 9; };
  const auto two = [&](std::size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!digit(i))
      return false;
  const int year = two(0) * 100 + two(2), month = two(5), day = two(8);
  const int hour = two(11), minute = two(14), second = two(17);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;

  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (t[i] == '.') {
    if (i + 1 >= t.size() || !digit(i + 1))
      return false;
    std::int64_t scale = 100'000'000;
    for (++i; i < t.size() && digit(i); ++i, scale /= 10)
      nanos += (t[i] - '0') * scale; // digits past the ninth add 0
  }
  int offset = 0;
  Zone zone = Zone::UTC();
  if (i + 1 == t.size() && t[i] == 'Z') {
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && digit(i + 1) && digit(i + 2) &&
             t[i + 3] == ':' && digit(i + 4) && digit(i + 5)) {
    const int oh = two(i + 1), om = two(i + 4);
    if (oh > 23 || om > 59)
      return false;
    offset = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    zone = Zone::Fixed(offset);
  } else {
    return false;
  }
  const std::int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  out = Instant::FromUnix(local - offset, static_cast<std::int32_t>(nanos), zone);
  return true;
}

} // namespace

base::Result<Instant> ParseRFC3339(std::string_view text) {
  if (Instant quick; ParseRFC3339Quickly(text, quick))
    return quick;
  Scanner s(text, "2006-01-02T15:04:05Z07:00");
  const auto failed = [&s] { return base::Fail(s.error()); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ScanDate(s, year, month, day) || !s.Literal('T') || !s.Digits(2, "15", hour) ||
      !s.Literal(':') || !s.Digits(2, "04", minute) || !s.Literal(':') ||
      !s.Digits(2, "05", second))
    return failed();
  if ((hour > 23 && !s.OutOfRange("hour")) || (minute > 59 && !s.OutOfRange("minute")) ||
      (second > 59 && !s.OutOfRange("second")))
    return failed();

  // A fraction is a '.' and at least one digit; a lone '.' is left for the
  // zone and fails there.
  std::int64_t nanos = 0;
  if (s.Peek('.') && s.rest().size() > 1 && s.rest()[1] >= '0' && s.rest()[1] <= '9') {
    s.Skip();
    std::int64_t scale = 100'000'000;
    while (!s.AtEnd() && s.rest()[0] >= '0' && s.rest()[0] <= '9') {
      // Digits past the ninth are beyond nanoseconds and are dropped.
      nanos += (s.rest()[0] - '0') * scale;
      scale /= 10;
      s.Skip();
    }
  }

  Zone zone = Zone::UTC();
  int offset = 0;
  if (s.Peek('Z')) {
    s.Skip();
  } else {
    const int sign = s.Peek('-') ? -1 : 1;
    if (!s.Peek('-') && !s.Peek('+') && !s.Fail("Z07:00"))
      return failed();
    s.Skip();
    int oh = 0, om = 0;
    if (!s.Digits(2, "07", oh) || !s.Literal(':') || !s.Digits(2, "00", om))
      return failed();
    if ((oh > 23 || om > 59) && !s.OutOfRange("time zone offset"))
      return failed();
    offset = sign * (oh * 3600 + om * 60);
    zone = Zone::Fixed(offset);
  }
  if (!s.AtEnd() && !s.ExtraText())
    return failed();

  const std::int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Instant::FromUnix(local - offset, static_cast<std::int32_t>(nanos), zone);
}

base::Result<Instant> ParseDate(std::string_view text) {
  Scanner s(text, "2006-01-02");
  int year = 0, month = 0, day = 0;
  if (!ScanDate(s, year, month, day) || (!s.AtEnd() && !s.ExtraText()))
    return base::Fail(s.error());
  return Instant::FromUnix(DaysFromCivil(year, month, day) * kSecondsPerDay, 0, Zone::UTC());
}

Instant Now() {
  Clock &clock = TheClock();
  if (clock.overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(clock.mutex);
    if (clock.function)
      return clock.function();
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant::FromUnix(static_cast<std::int64_t>(ts.tv_sec),
                           static_cast<std::int32_t>(ts.tv_nsec), Zone::Local());
}

void SetClockForTesting(std::function<Instant()> clock) {
  Clock &c = TheClock();
  std::lock_guard lock(c.mutex);
  c.overridden.store(static_cast<bool>(clock), std::memory_order_release);
  c.function = std::move(clock);
}

void ResetLocalZone() {
  tzset();
}

} // namespace ktime
