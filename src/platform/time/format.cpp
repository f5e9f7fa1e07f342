// The text forms of dates and times; see format.hpp.
#include "platform/time/format.hpp"

#include <array>
#include <ctime>

namespace ktime {

namespace {

// Builds date and time texts by appending fixed-width pieces to one string, and reads HTTP dates
// back into Unix seconds. The formatters turn an instant into a Civil reading in its zone, then
// share the small Append helpers for digits, date, time, fraction and offset. Parsing goes the
// other way: fixed positions are checked first, the fields are read by the digit helpers, and
// unixOf makes the final check and joins day and time. Failures in the helpers travel as empty
// optionals or a month of 0, which unixOf rejects.
constexpr std::int64_t kSecondsPerDay = 86400;

// Pads with zeros to at least `width` digits and does not cut longer numbers. The minus sign is
// not counted in the width, so -5 at width 4 gives "-0005".
void AppendDigits(std::string &out, std::int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[24];
  int n = 0;
  // Digits are collected lowest first and written out in reverse below. The body runs once even
  // for 0, which therefore yields one digit before padding.
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i)
    out += '0';
  while (n > 0)
    out += buffer[--n];
}

// Takes the offset in seconds. The sign is written first and the minutes made positive, so the
// division and remainder work on a plain magnitude: -12600 is -210 minutes and gives "-03:30".
void AppendZone(std::string &out, int offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  int minutes = offset / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  AppendDigits(out, minutes / 60, 2);
  out += ':';
  AppendDigits(out, minutes % 60, 2);
}

// "YYYY<sep>MM<sep>DD".
void AppendDate(std::string &out, std::int64_t year, int month, int day, char sep) {
  AppendDigits(out, year, 4);
  out += sep;
  AppendDigits(out, month, 2);
  out += sep;
  AppendDigits(out, day, 2);
}

// "HH:MM:SS".
void AppendTime(std::string &out, const Civil &c) {
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
}

// "YYYY-MM-DD", `between`, "HH:MM:SS": RFC 3339 without the zone with 'T'.
void AppendDateTime(std::string &out, const Civil &c, char between = 'T') {
  AppendDate(out, c.year, c.month, c.day, '-');
  out += between;
  AppendTime(out, c);
}

// ".fraction" of nanoseconds without trailing zeros; nothing for none.
void AppendFraction(std::string &out, std::int32_t nanos) {
  if (nanos == 0)
    return;
  int width = 9;
  // Each trailing zero removed takes one place off the width, which keeps the leading zeros right:
  // 1500000 ns shrinks to 15 at width 4 and prints ".0015". The return for 0 above is needed, as
  // this loop would not end for 0.
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out += '.';
  AppendDigits(out, nanos, width);
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

// Gives 1 to 12, or 0 for an unknown name, which unixOf then turns down. The match is exact,
// letter case included.
int monthIndex(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == name)
      return static_cast<int>(i) + 1;
  return 0;
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size())
    return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "HH:MM:SS" at `pos`, as seconds of the day.
std::optional<int> timeOfDay(std::string_view s, std::size_t pos) {
  auto h = digits(s, pos, 2), m = digits(s, pos + 3, 2), sec = digits(s, pos + 6, 2);
  // The three reads are tested first: once the seconds at pos + 6 were read, the separators at pos
  // + 2 and pos + 5 lie within the text. Second 60 is let through for leap seconds, so 23:59:60
  // gives 86400, the first second of the next day.
  if (!h || !m || !sec || s[pos + 2] != ':' || s[pos + 5] != ':' || *h > 23 || *m > 59 || *sec > 60)
    return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

// Unix seconds of a real date and a time of day; nullopt for a date that does
// not exist (31 April, 29 February of a common year).
std::optional<std::int64_t> unixOf(int year, int month, int day, std::optional<int> seconds) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || !seconds)
    return std::nullopt;
  const Date date = Date::FromCivil(year, month, day);
  // The day number is turned back into a month and day; if they differ from what was asked for,
  // the date is not a real one.
  if (date.Month() != month || date.Day() != day)
    return std::nullopt;
  return date.Days() * kSecondsPerDay + *seconds;
}

} // namespace

base::Result<std::string> Instant::FormatRFC3339Nano() const {
  const Civil c = ToCivil();
  // The text form has exactly four year digits and two hour digits in the offset, so values that
  // do not fit are refused before anything is built.
  if (c.year < 0 || c.year > 9999)
    return base::Fail("year outside of range [0,9999]");
  if (c.offset <= -24 * 3600 || c.offset >= 24 * 3600)
    return base::Fail("time zone offset outside of range (-24h, 24h)");
  std::string out;
  // The longest result, with nine fraction digits and a numeric offset, is 35 characters.
  out.reserve(35);
  AppendDateTime(out, c);
  AppendFraction(out, c.nanosecond);
  AppendZone(out, c.offset);
  return out;
}

// Leaves out the fraction, so instants within the same second give the same text.
std::string Instant::FormatRFC3339() const {
  const Civil c = ToCivil();
  std::string out;
  out.reserve(26);
  AppendDateTime(out, c);
  AppendZone(out, c.offset);
  return out;
}

std::string FormatDate(Date date) {
  std::string out;
  out.reserve(10);
  AppendDate(out, date.Year(), date.Month(), date.Day(), '-');
  return out;
}

std::string FormatDayMonth(Date date) {
  std::string out;
  out.reserve(5);
  AppendDigits(out, date.Day(), 2);
  out += '/';
  AppendDigits(out, date.Month(), 2);
  return out;
}

std::string FormatClock(const Civil &reading) {
  std::string out;
  out.reserve(5);
  AppendDigits(out, reading.hour, 2);
  out += ':';
  AppendDigits(out, reading.minute, 2);
  return out;
}

// Uses the machine's local zone, whereas FormatHTTPDate reads the same kind of count in UTC.
std::string FormatLogStamp(std::int64_t unix_seconds) {
  const Civil c = Instant::FromUnix(unix_seconds, 0, Zone::Local()).ToCivil();
  std::string out;
  out.reserve(19);
  AppendDate(out, c.year, c.month, c.day, '/');
  out += ' ';
  AppendTime(out, c);
  return out;
}

// Writes the date, time and fraction, the numeric offset without a colon, and then a zone name. A
// fixed zone has no name, so its offset is repeated: "2024-05-01 10:00:00 +0200 +0200". UTC ends
// in "+0000 UTC".
std::string FormatGoString(const Instant &t) {
  const Civil c = t.ToCivil();
  std::string out;
  AppendDateTime(out, c, ' ');
  AppendFraction(out, c.nanosecond);
  const auto appendOffset = [&out](int offset) {
    int minutes = offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0)
      minutes = -minutes;
    AppendDigits(out, minutes / 60, 2);
    AppendDigits(out, minutes % 60, 2);
  };
  out += ' ';
  appendOffset(c.offset);
  out += ' ';
  switch (t.zone().kind()) {
  case Zone::Kind::kUTC:
    out += "UTC";
    return out;
  case Zone::Kind::kLocal: {
    const std::time_t secs = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    // The abbreviation is looked up for this very second, so it follows summer time. If the lookup
    // fails or the name is empty, control leaves the switch and the offset is repeated as for a
    // fixed zone.
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
      out += tm.tm_zone;
      return out;
    }
    break;
  }
  case Zone::Kind::kFixed:
    break;
  }
  appendOffset(c.offset);
  return out;
}

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  const Civil c = Instant::FromUnix(unix_seconds, 0, Zone::UTC()).ToCivil();
  std::string out;
  out.reserve(29);
  // The weekday serves directly as an index, so 0 must mean Sunday, while months count from 1 and
  // need one taken off.
  out += kWeekdays[static_cast<std::size_t>(c.weekday)];
  out += ", ";
  AppendDigits(out, c.day, 2);
  out += ' ';
  out += kMonths[static_cast<std::size_t>(c.month - 1)];
  out += ' ';
  AppendDigits(out, c.year, 4);
  out += ' ';
  AppendTime(out, c);
  out += " GMT";
  return out;
}

// Tries three layouts, told apart by length and separators. Once the length and separators of one
// of the first two match, a bad field ends the parse with nullopt and no other layout is tried.
// The weekday name is not compared with the date.
std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT") {
    auto day = digits(s, 5, 2), year = digits(s, 12, 4);
    if (day && year)
      return unixOf(*year, monthIndex(s.substr(8, 3)), *day, timeOfDay(s, 17));
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // A one-digit day is padded with a space in this layout, so a blank at index 8 means that a
    // single digit follows at index 9.
    auto day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    auto year = digits(s, 20, 4);
    if (day && year)
      return unixOf(*year, monthIndex(s.substr(4, 3)), *day, timeOfDay(s, 11));
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  const std::size_t comma = s.find(", ");
  // The weekday name varies in length, so positions count from the comma. From there on the layout
  // takes 24 characters: ", " is 2, the date 9, a space 1, the time 8 and " GMT" 4.
  if (comma != std::string_view::npos && s.size() == comma + 24 &&
      s.substr(s.size() - 4) == " GMT") {
    const std::size_t p = comma + 2;
    auto day = digits(s, p, 2), yy = digits(s, p + 7, 2);
    if (!day || !yy || s[p + 2] != '-' || s[p + 6] != '-' || s[p + 9] != ' ')
      return std::nullopt;
    // Two-digit years below 69 belong to the 2000s and the rest to the 1900s: 68 gives 2068 and 94
    // gives 1994.
    const int year = *yy < 69 ? 2000 + *yy : 1900 + *yy;
    return unixOf(year, monthIndex(s.substr(p + 3, 3)), *day, timeOfDay(s, p + 10));
  }
  return std::nullopt;
}

} // namespace ktime
