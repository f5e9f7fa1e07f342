// The cached days summed over periods; see periods.hpp.
#include "kelvara/cache/periods.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "kelvara/history/days.hpp"
#include "platform/text/text.hpp"

namespace kelvara {

namespace {

// Indexed from zero, so month 1 sits at index 0; MonthName does the shift and the range check.
constexpr std::string_view kMonthNames[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};

// The value of `digits` when each byte is an ASCII digit, else -1.
std::int64_t digitsValue(std::string_view digits) {
  // Empty text gives 0, not -1, and nothing guards against overflow. FromPath fixes the length
  // first, so at most four digits get here.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (!text::IsAsciiDigit(c))
      return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

} // namespace

std::string_view MonthName(int month) {
  return month >= 1 && month <= 12 ? kMonthNames[month - 1] : std::string_view();
}

std::optional<Period> Period::FromPath(std::string_view rest) {
  if (rest.empty())
    return All();
  // The length picks the kind, four characters for a year and seven for a month, and makes the
  // fixed offsets below valid.
  if (rest.size() != 4 && rest.size() != 7)
    return std::nullopt;
  const std::int64_t year = digitsValue(rest.substr(0, 4));
  if (year < 0)
    return std::nullopt;
  if (rest.size() == 4)
    return Year(year);
  // For "2026-03" the text after the dash gives 3. A different separator or a non-digit gives -1
  // and "00" gives 0, so one range check refuses them all.
  const std::int64_t month = rest[4] == '-' ? digitsValue(rest.substr(5)) : -1;
  if (month < 1 || month > 12)
    return std::nullopt;
  return Month(year, static_cast<int>(month));
}

ktime::Date Period::First() const {
  switch (kind_) {
  case Kind::kYear:
    return ktime::Date::FromCivil(year_, 1, 1);
  case Kind::kMonth:
    return ktime::Date::FromCivil(year_, month_, 1);
  case Kind::kAll:
    break;
  }
  // The extreme date lets Sum clamp All like the other kinds: the later of this and the
  // installation date is the installation date.
  return ktime::Date::FromDays(INT32_MIN);
}

ktime::Date Period::Last() const {
  switch (kind_) {
  case Kind::kYear:
    return ktime::Date::FromCivil(year_, 12, 31);
  case Kind::kMonth:
    // For December this is day 0 of month 13, so FromCivil has to carry the month as well as the
    // day.
    return ktime::Date::FromCivil(year_, month_ + 1, 0); // day 0: the month's last
  case Kind::kAll:
    break;
  }
  return ktime::Date::FromDays(INT32_MAX);
}

Period Period::Previous() const {
  switch (kind_) {
  case Kind::kYear:
    return Year(year_ - 1);
  case Kind::kMonth:
    return month_ == 1 ? Month(year_ - 1, 12) : Month(year_, month_ - 1);
  case Kind::kAll:
    break;
  }
  // All steps to itself here and in Next, so a loop walking through periods needs its own end
  // condition.
  return *this;
}

Period Period::Next() const {
  switch (kind_) {
  case Kind::kYear:
    return Year(year_ + 1);
  case Kind::kMonth:
    return month_ == 12 ? Month(year_ + 1, 1) : Month(year_, month_ + 1);
  case Kind::kAll:
    break;
  }
  return *this;
}

Period Period::YearBefore() const {
  switch (kind_) {
  case Kind::kYear:
    return Year(year_ - 1);
  case Kind::kMonth:
    return Month(year_ - 1, month_);
  case Kind::kAll:
    break;
  }
  return *this;
}

Period Period::Up() const {
  return kind_ == Kind::kMonth ? Year(year_) : All();
}

// Two closed ranges meet when each starts no later than the other ends. The first test matters for
// All, whose extreme dates would pass the other two even with an installation date after today.
bool Period::Overlaps(ktime::Date installed, ktime::Date today) const {
  return installed <= today && First() <= today && Last() >= installed;
}

std::string Period::Path() const {
  char text[32];
  switch (kind_) {
  case Kind::kYear:
    // Padding to four digits keeps the path readable by FromPath, which takes no shorter year.
    std::snprintf(text, sizeof text, "/history/%04lld", static_cast<long long>(year_));
    return text;
  case Kind::kMonth:
    std::snprintf(text, sizeof text, "/history/%04lld-%02d", static_cast<long long>(year_), month_);
    return text;
  case Kind::kAll:
    break;
  }
  return "/history";
}

std::string Period::Label() const {
  switch (kind_) {
  case Kind::kYear:
    return std::to_string(year_);
  case Kind::kMonth:
    return std::string(MonthName(month_)) + " " + std::to_string(year_);
  case Kind::kAll:
    break;
  }
  return "All years";
}

std::string_view Period::KindName() const {
  switch (kind_) {
  case Kind::kYear:
    return "year";
  case Kind::kMonth:
    return "month";
  case Kind::kAll:
    break;
  }
  return "all";
}

// With 10 kWh at 50% and 2 kWh at 100%, green is 7 of 12 kWh, about 58.3%, where the mean of the
// shares would be 75%.
std::optional<double> Totals::GreenShare() const {
  if (days == 0 || consumption == 0)
    return std::nullopt;
  return green / consumption * 100;
}

// Only `other` is checked, as it is the divisor: 110 against 100 gives 10, and a `shown` without
// days gives -100.
std::optional<double> ChangePercent(const Totals &shown, const Totals &other) {
  if (other.days == 0 || other.consumption == 0)
    return std::nullopt;
  return (shown.consumption - other.consumption) / other.consumption * 100;
}

DayTable DayTable::FromEntries(std::span<const HistoryEntry> entries) {
  DayTable table;
  table.days_.reserve(entries.size());
  for (const HistoryEntry &e : entries) {
    DayFigures day;
    // The date depends on the zone in force now: a key written at midnight in UTC+2 falls on the
    // previous date when read in UTC.
    day.date = localDate(ktime::Instant::FromUnix(e.Date, 0, ktime::Zone::Local()));
    day.consumption = e.PolledSmartEnergySummation;
    day.greenShare = e.GreenEnergyPercentage;
    day.green = e.GreenEnergyPercentage / 100.0f * e.PolledSmartEnergySummation;
    day.source = e.Source;
    table.days_.push_back(day);
  }
  const auto byDate = [](const DayFigures &a, const DayFigures &b) { return a.date < b.date; };
  // Stability keeps rows of one date in input order, which decides the row that wins below.
  std::stable_sort(table.days_.begin(), table.days_.end(), byDate);
  // Two keys on one date (a zone changed between writes): the later row wins.
  std::vector<DayFigures> unique;
  unique.reserve(table.days_.size());
  for (const DayFigures &d : table.days_) {
    if (!unique.empty() && unique.back().date == d.date)
      unique.back() = d;
    else
      unique.push_back(d);
  }
  table.days_ = std::move(unique);
  return table;
}

// The binary searches need days_ sorted by date, as FromEntries leaves it. The span points into
// days_, so it must not outlive the table.
std::span<const DayFigures> DayTable::Between(ktime::Date first, ktime::Date last) const {
  const auto begin =
      std::lower_bound(days_.begin(), days_.end(), first,
                       [](const DayFigures &d, ktime::Date date) { return d.date < date; });
  // Searching from `begin` yields an empty span, not a reversed one, should `last` precede
  // `first`.
  const auto end =
      std::upper_bound(begin, days_.end(), last,
                       [](ktime::Date date, const DayFigures &d) { return date < d.date; });
  return {begin, end};
}

Totals DayTable::Sum(const Period &period, ktime::Date installed, ktime::Date today) const {
  Totals totals;
  // With an installation on 10 March and today 20 March, the period March counts the 10th to the
  // 20th. A period wholly outside gives first > last and zero totals.
  const ktime::Date first = std::max(period.First(), installed);
  const ktime::Date last = std::min(period.Last(), today);
  if (first > last)
    return totals;
  for (const DayFigures &d : Between(first, last)) {
    totals.consumption += static_cast<double>(d.consumption);
    totals.green += static_cast<double>(d.green);
    // Counts rows, not calendar dates, so a date missing from the cache adds nothing.
    ++totals.days;
    if (d.source == DaySource::kFilled)
      ++totals.filledDays;
    if (d.date == today)
      totals.today = true;
  }
  return totals;
}

} // namespace kelvara
