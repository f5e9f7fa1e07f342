// Fuzzes the reading of one history sample: its state as a 32-bit number
// (parseSample) and its time (ParseRFC3339), both of which take quick paths
// for the common shapes. The input is read as either. Checked against
// independent readings:
//   - a plain decimal ([sign] digits [. digits]) reads as the correctly
//     rounded float, which is what strtof gives; beyond the float range it is
//     refused. Results below the normal range are left to the reader's rules.
//   - "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)" with every field in range
//     reads as an instant whose clock, in its own zone, shows those fields
//     (the fraction cut to nine digits) with that offset; Z is UTC.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kelvara/history/reduction.hpp"

namespace {

[[noreturn]] void fail(const char *what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isPlainDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-'))
    s.remove_prefix(1);
  bool digits = false, point = false;
  for (char c : s) {
    if (c == '.' && !point)
      point = true;
    else if (isDigit(c))
      digits = true;
    else
      return false;
  }
  return digits;
}

void checkState(std::string_view text) {
  if (!isPlainDecimal(text))
    return;
  const std::string copy(text);
  const float want = std::strtof(copy.c_str(), nullptr);
  const std::optional<float> got = kelvara::parseSample(text);
  if (std::isinf(want)) {
    if (got)
      fail("a decimal beyond the float range was taken", text);
    return;
  }
  if (want != 0 && std::fabs(want) < std::numeric_limits<float>::min())
    return;
  if (!got)
    fail("a plain decimal was refused", text);
  if (std::memcmp(&*got, &want, sizeof want) != 0)
    fail("a plain decimal was not read as the nearest float", text);
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s)
    n = n * 10 + (c - '0');
  return n;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

void checkTime(std::string_view t) {
  const auto parsed = ktime::ParseRFC3339(t); // whatever the text, no crash
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!isDigit(t[i]))
      return;
  const int year = number(t.substr(0, 4)), month = number(t.substr(5, 2)),
            day = number(t.substr(8, 2)), hour = number(t.substr(11, 2)),
            minute = number(t.substr(14, 2)), second = number(t.substr(17, 2));
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (t[i] == '.') {
    const std::size_t first = ++i;
    while (i < t.size() && isDigit(t[i]))
      ++i;
    if (i == first)
      return;
    std::string digits(t.substr(first, i - first));
    digits.resize(9, '0');
    nanos = number(digits);
  }
  int offset = 0;
  const bool utc = t.substr(i) == "Z";
  if (!utc) {
    const std::string_view z = t.substr(i);
    if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || !isDigit(z[1]) || !isDigit(z[2]) ||
        z[3] != ':' || !isDigit(z[4]) || !isDigit(z[5]))
      return;
    const int oh = number(z.substr(1, 2)), om = number(z.substr(4, 2));
    if (oh > 23 || om > 59)
      return;
    offset = (z[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return;

  if (!parsed)
    fail("a valid time was refused", t);
  const ktime::Civil c = parsed->ToCivil();
  if (c.year != year || c.month != month || c.day != day || c.hour != hour || c.minute != minute ||
      c.second != second || c.nanosecond != nanos || c.offset != offset)
    fail("a time was read as another clock reading", t);
  if ((parsed->zone() == ktime::Zone::UTC()) != utc)
    fail("a time was read in the wrong zone", t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  checkState(text);
  checkTime(text);
  return 0;
}
