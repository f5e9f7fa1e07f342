// Sample parsing and the daily reductions: the green share of a fossil
// percentage and the spread of a cumulative meter.
#include "kelvara/history/reduction.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/text/text.hpp"

namespace kelvara {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The syntax check of a number without its sign. Besides the verdict it
// gives the rough order of magnitude (a power of 10, or of 2 for
// hexadecimal), which tells an overflow from an underflow when the
// conversion reports the value out of range.
//   decimal := digits [ "." [digits] ] | "." digits, then [ (e|E) [+|-] digits ]
//   hex     := ("0x"|"0X") hexdigits [ "." [hexdigits] ] | … "." hexdigits, then (p|P) [+|-] digits
struct NumberShape {
  bool ok = false;
  bool hex = false;
  std::int64_t order = 0; ///< the value lies near base^order; meaningless for zero
};

NumberShape checkNumber(std::string_view r) {
  NumberShape shape;
  std::size_t i = 0;
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    shape.hex = true;
    i = 2;
  }
  const auto digit = [&](char c) { return shape.hex ? isHexDigit(c) : isDigit(c); };
  const std::int64_t step = shape.hex ? 4 : 1; // bits or decimal places per digit

  bool sawDigit = false, sawNonZero = false;
  std::int64_t order = 0;
  for (; i < r.size() && digit(r[i]); ++i) {
    sawDigit = true;
    if (r[i] != '0')
      sawNonZero = true;
    if (sawNonZero)
      order += step;
  }
  if (i < r.size() && r[i] == '.') {
    ++i;
    for (; i < r.size() && digit(r[i]); ++i) {
      sawDigit = true;
      if (!sawNonZero && r[i] == '0')
        order -= step;
      else
        sawNonZero = true;
    }
  }
  if (!sawDigit)
    return shape;

  const char expLower = shape.hex ? 'p' : 'e';
  if (i < r.size() && text::AsciiLower(r[i]) == expLower) {
    ++i;
    bool negative = false;
    if (i < r.size() && (r[i] == '+' || r[i] == '-')) {
      negative = r[i] == '-';
      ++i;
    }
    if (i == r.size() || !isDigit(r[i]))
      return shape;
    std::int64_t exp = 0;
    for (; i < r.size() && isDigit(r[i]); ++i)
      exp = std::min<std::int64_t>(exp * 10 + (r[i] - '0'), 1'000'000'000);
    order += negative ? -exp : exp;
  } else if (shape.hex) {
    return shape; // a hexadecimal mantissa needs its power of two
  }
  if (i != r.size())
    return shape;
  shape.ok = true;
  shape.order = order;
  return shape;
}

// One rule's running state for one group.
// The plain decimal most states are ("1234.567", "40", ".5"), read without
// the general parser. Its digits, trailing zeros of the fraction dropped,
// make an integer m of at most 15 digits and a count of decimal places e up
// to 22:
// then m and 10^e are exact doubles and q = m / 10^e is the correctly
// rounded double. Rounding q to a float gives the correctly rounded float
// unless q lies exactly halfway between two floats (the exact value may lie
// on either side of q then). Anything else (more digits, an exponent,
// hexadecimal, a word, a halfway q) is left to the general parser; false.
bool parsePlainDecimal(std::string_view r, float &value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // At most 15 significant digits: m < 10^15 < 2^53.
  constexpr int kMostDigits = 15;
  std::uint64_t m = 0;
  int places = 0, pendingZeros = 0, significant = 0;
  bool digits = false, point = false;
  const auto append = [&](std::uint64_t d) {
    if (m == 0 && d == 0)
      return true; // a leading zero
    if (++significant > kMostDigits)
      return false;
    m = m * 10 + d;
    return true;
  };
  for (const char c : r) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!isDigit(c))
      return false;
    digits = true;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (point) {
      // Zeros of the fraction count only once a digit follows them.
      if (d == 0) {
        ++pendingZeros;
        continue;
      }
      for (; pendingZeros > 0; --pendingZeros, ++places)
        if (!append(0))
          return false;
      ++places;
    }
    if (!append(d))
      return false;
  }
  if (!digits || places > 22)
    return false;
  const double q = static_cast<double>(m) / kPowersOfTen[places];
  // A double carries 29 bits more than a float: halfway is 1 and 28 zeros.
  constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;
  if ((std::bit_cast<std::uint64_t>(q) & kBelowFloat) == std::uint64_t{1} << 28)
    return false;
  value = static_cast<float>(q);
  return true;
}

void applyGreen(DayData &d, float v) {
  d.Value = d.Value + v;
  d.Measurements += 1;
}

void applyDelta(DayData &d, float v) {
  if (v > d.High)
    d.High = v;
  // A Low of 0 means that no reading is held yet.
  if (d.Low > v || d.Low == 0)
    d.Low = v;
}

void finishGroup(Rule rule, DayData &d) {
  if (rule == Rule::kGreen)
    d.Value = 100 - (d.Value / static_cast<float>(d.Measurements));
  else
    d.Value = d.High - d.Low;
}

} // namespace

ReducingConsumer::ReducingConsumer(Rule rule, ReplyReducer::Form form) : rule_(rule), form_(form) {
  if (form_ == ReplyReducer::Form::kSingleDay)
    groups_.emplace_back();
}

void ReducingConsumer::Sample(const ktime::Instant &lastUpdated, std::string_view state) {
  const std::optional<float> v = parseSample(state);
  if (!v)
    return;
  if (form_ == ReplyReducer::Form::kSingleDay) {
    apply(groups_.front(), *v);
    return;
  }
  const ktime::DateFinder::Day &day = localDates_.Find(lastUpdated.Unix());
  // Samples come in time order, so their group is nearly always the last.
  for (std::size_t i = groups_.size(); i-- > 0;) {
    if (dates_[i] == day.date) {
      apply(groups_[i], *v);
      return;
    }
  }
  DayData g;
  g.DayTime = ktime::Instant::FromUnix(day.start, lastUpdated.Nanos(), ktime::Zone::Local());
  g.DayNumber = day.date.Day();
  apply(g, *v);
  groups_.push_back(g);
  dates_.push_back(day.date);
}

std::vector<DayData> ReducingConsumer::Finish(bool exactlyOneSeries) {
  if (!exactlyOneSeries) {
    groups_.clear();
    if (form_ == ReplyReducer::Form::kSingleDay)
      groups_.emplace_back();
  }
  for (DayData &g : groups_)
    finishGroup(rule_, g);
  return std::move(groups_);
}

void ReducingConsumer::apply(DayData &g, float v) const {
  if (rule_ == Rule::kGreen)
    applyGreen(g, v);
  else
    applyDelta(g, v);
}

std::optional<float> parseSample(std::string_view state) {
  if (state.empty())
    return std::nullopt;
  // "nan" takes no sign; "inf" and "infinity" may have one.
  if (text::EqualsIgnoreCase(state, "nan"))
    return std::numeric_limits<float>::quiet_NaN();
  bool negative = false;
  std::string_view r = state;
  if (r.front() == '+' || r.front() == '-') {
    negative = r.front() == '-';
    r.remove_prefix(1);
  }
  if (float plain = 0; parsePlainDecimal(r, plain))
    return negative ? -plain : plain;
  if (text::EqualsIgnoreCase(r, "inf") || text::EqualsIgnoreCase(r, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();

  const NumberShape shape = checkNumber(r);
  if (!shape.ok)
    return std::nullopt;
  const char *first = r.data() + (shape.hex ? 2 : 0);
  const char *last = r.data() + r.size();
  float value = 0;
  const auto [ptr, ec] = std::from_chars(
      first, last, value, shape.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the 32-bit range the sample is unusable; below it, it is zero.
    if (shape.order > 0)
      return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

DayData reduceDay(Rule rule, const HistoryResult &samples) {
  ReducingConsumer consumer(rule, ReplyReducer::Form::kSingleDay);
  for (const HistoryChange &s : samples)
    consumer.Sample(s.LastUpdated, s.State);
  return consumer.Finish(true).front();
}

std::vector<DayData> reduceByDay(Rule rule, const HistoryResult &samples) {
  ReducingConsumer consumer(rule, ReplyReducer::Form::kByDay);
  for (const HistoryChange &s : samples)
    consumer.Sample(s.LastUpdated, s.State);
  return consumer.Finish(true);
}

struct ReplyReducer::Impl {
  Impl(Rule rule, Form form) : consumer(rule, form), reader(&consumer) {}
  ReducingConsumer consumer;
  ReplyReader reader;
};

ReplyReducer::ReplyReducer(Rule rule, Form form) : impl_(std::make_unique<Impl>(rule, form)) {}
ReplyReducer::~ReplyReducer() = default;

base::Status ReplyReducer::Feed(std::string_view chunk) {
  return impl_->reader.Feed(chunk);
}

base::Result<std::vector<DayData>> ReplyReducer::Finish() {
  auto series = impl_->reader.Finish();
  if (!series)
    return base::Fail(series.error());
  return impl_->consumer.Finish(*series == 1);
}

} // namespace kelvara
