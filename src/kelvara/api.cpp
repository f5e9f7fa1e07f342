// Home Assistant's history interface, the day arithmetic, the daily
// reductions and the gap filling of daily series.
//
// A reply is read with Boost.JSON's incremental parser straight from the HTTP
// client's body callback. The reader decodes the reply the way a typed JSON
// decoder fills a list of lists of {last_updated, state} records: keys are
// matched case-insensitively, other keys are skipped whatever their value,
// null leaves a field, an element or a list empty. Each sample of the first
// series goes to a consumer as soon as its object closes; a consumer either
// keeps it (queryHistory) or folds it into its day groups (the reductions).
#include "kelvara/api.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/parse.hpp>

#include "platform/httpclient/httpclient.hpp"
#include "platform/log/log.hpp"

namespace kelvara {

namespace {

constexpr ktime::Duration kHistoryTimeout = 10 * ktime::kSecond;
constexpr ktime::Duration kDay = 24 * ktime::kHour;

std::atomic<ktime::Duration> historyTimeoutOverride{0};

ktime::Duration historyTimeout() {
  const ktime::Duration d = historyTimeoutOverride.load(std::memory_order_relaxed);
  return d > 0 ? d : kHistoryTimeout;
}

// ---- Sample parsing ----

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsFoldASCII(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lowerASCII(s[i]) != lower[i])
      return false;
  return true;
}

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
  if (i < r.size() && lowerASCII(r[i]) == expLower) {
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

// ---- Day arithmetic ----

ktime::Duration clockElapsed(const ktime::Civil &c) {
  return c.hour * ktime::kHour + c.minute * ktime::kMinute + c.second * ktime::kSecond;
}

// The whole-day count of the span from `a` to `b`: hours as a 64-bit float,
// over 24, truncated toward zero.
double wholeDays(const ktime::Instant &a, const ktime::Instant &b) {
  const ktime::Duration d = b.Sub(a);
  const double hours = static_cast<double>(d / ktime::kHour) +
                       static_cast<double>(d % ktime::kHour) / (60.0 * 60.0 * 1e9);
  return std::trunc(hours / 24);
}

int dayOfMonth(const ktime::Instant &t) {
  return t.ToCivil().day;
}

// An entry inserted by gap filling: keyed by dayStart of `at`, numbered by
// the day of `at` itself.
DayData filledDay(const ktime::Instant &at, float value) {
  DayData d;
  d.DayTime = dayStart(at);
  d.DayNumber = dayOfMonth(at);
  d.Value = value;
  return d;
}

// ---- The reductions ----

// One rule's running state for one group.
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

// Receives the samples of a reply's first series, in order.
class SampleConsumer {
public:
  virtual ~SampleConsumer() = default;
  virtual void Sample(const ktime::Instant &lastUpdated, std::string_view state) = 0;
};

// Keeps every sample (queryHistory, parseHistoryReply).
class CollectingConsumer final : public SampleConsumer {
public:
  void Sample(const ktime::Instant &lastUpdated, std::string_view state) override {
    samples.push_back(HistoryChange{lastUpdated, std::string(state)});
  }
  HistoryResult samples;
};

// Folds samples into day groups as they come; the same steps serve the
// single-day form (one group) and the bulk form (groups by local day).
class ReducingConsumer final : public SampleConsumer {
public:
  ReducingConsumer(Rule rule, ReplyReducer::Form form) : rule_(rule), form_(form) {
    if (form_ == ReplyReducer::Form::kSingleDay)
      groups_.emplace_back();
  }

  void Sample(const ktime::Instant &lastUpdated, std::string_view state) override {
    const std::optional<float> v = parseSample(state);
    if (!v)
      return;
    if (form_ == ReplyReducer::Form::kSingleDay) {
      apply(groups_.front(), *v);
      return;
    }
    const ktime::Instant start = dayStart(lastUpdated.In(ktime::Zone::Local()));
    // The samples of one day share their day start's second, so the local
    // zone is asked once per day rather than once more per sample.
    if (start.Unix() != lastStartUnix_) {
      lastStartUnix_ = start.Unix();
      lastDayNo_ = dayOfMonth(start);
    }
    const std::int64_t dayNo = lastDayNo_;
    // At most 31 groups: the key is the day of the month.
    for (DayData &g : groups_) {
      if (g.DayNumber == dayNo) {
        apply(g, *v);
        return;
      }
    }
    DayData g;
    g.DayTime = start;
    g.DayNumber = dayNo;
    apply(g, *v);
    groups_.push_back(g);
  }

  // The groups finished in list order; an empty reply gives the rule's
  // result for no sample (single day) or no group (bulk).
  std::vector<DayData> Finish(bool exactlyOneSeries) {
    if (!exactlyOneSeries) {
      groups_.clear();
      if (form_ == ReplyReducer::Form::kSingleDay)
        groups_.emplace_back();
    }
    for (DayData &g : groups_)
      finishGroup(rule_, g);
    return std::move(groups_);
  }

private:
  void apply(DayData &g, float v) const {
    if (rule_ == Rule::kGreen)
      applyGreen(g, v);
    else
      applyDelta(g, v);
  }

  Rule rule_;
  ReplyReducer::Form form_;
  std::vector<DayData> groups_;
  std::int64_t lastStartUnix_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t lastDayNo_ = 0;
};

// ---- Reading a reply ----

// Go-style key matching: exact or case-insensitive, where the long s (U+017F)
// folds to 's' as Unicode simple folding has it.
bool keyMatches(std::string_view key, std::string_view lowerName) {
  std::size_t i = 0;
  for (char want : lowerName) {
    if (i >= key.size())
      return false;
    if (want == 's' && key.size() - i >= 2 && static_cast<unsigned char>(key[i]) == 0xC5 &&
        static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      i += 2;
      continue;
    }
    if (lowerASCII(key[i]) != want)
      return false;
    ++i;
  }
  return i == key.size();
}

// The events of the incremental parser turned into samples. Nesting levels:
// 0 the reply, 1 the list of series, 2 a series, 3 a sample object. Values of
// keys other than the two read are skipped, however deep.
class ReplyHandler {
public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit ReplyHandler(SampleConsumer *consumer) : consumer_(consumer) {}

  std::size_t series() const { return series_; }
  const std::string &shapeError() const { return shapeError_; }

  bool on_document_begin(boost::json::error_code &) { return true; }
  bool on_document_end(boost::json::error_code &) { return true; }

  bool on_array_begin(boost::json::error_code &ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (level_) {
    case 0:
      level_ = 1;
      return true;
    case 1:
      ++series_;
      level_ = 2;
      return true;
    case 2:
      return fail(ec, "json: cannot read an array as a history sample");
    default:
      return value(ec, "an array", [this] { skip_ = 1; });
    }
  }

  bool on_array_end(std::size_t, boost::json::error_code &) {
    if (skip_ > 0)
      --skip_;
    else
      --level_;
    return true;
  }

  bool on_object_begin(boost::json::error_code &ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (level_) {
    case 0:
      return fail(ec, "json: cannot read an object as a list of series");
    case 1:
      return fail(ec, "json: cannot read an object as a series");
    case 2:
      level_ = 3;
      field_ = Field::kNone;
      lastUpdated_ = ktime::Instant();
      state_.clear();
      return true;
    default:
      return value(ec, "an object", [this] { skip_ = 1; });
    }
  }

  bool on_object_end(std::size_t, boost::json::error_code &) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    level_ = 2;
    deliver(lastUpdated_, state_);
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (skip_ == 0)
      text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (skip_ > 0)
      return true;
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      key = text_;
    }
    if (keyMatches(key, "last_updated"))
      field_ = Field::kLastUpdated;
    else if (keyMatches(key, "state"))
      field_ = Field::kState;
    else
      field_ = Field::kIgnored;
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (wantsText())
      text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code &ec) {
    if (skip_ > 0)
      return true;
    if (level_ < 3)
      return fail(ec, level_ == 2 ? "json: cannot read a string as a history sample"
                                  : "json: cannot read a string as a list of series");
    std::string_view text(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      text = text_;
    }
    bool ok = true;
    if (field_ == Field::kLastUpdated) {
      auto t = ktime::ParseRFC3339(text);
      if (t)
        lastUpdated_ = *t;
      else
        ok = fail(ec, "json: last_updated: " + t.error().message());
    } else if (field_ == Field::kState) {
      state_.assign(text);
    }
    text_.clear();
    return ok;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code &) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code &ec) {
    return scalar(ec, "a number");
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code &ec) {
    return scalar(ec, "a number");
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code &ec) {
    return scalar(ec, "a number");
  }
  bool on_bool(bool, boost::json::error_code &ec) { return scalar(ec, "a boolean"); }

  bool on_null(boost::json::error_code &) {
    if (skip_ > 0)
      return true;
    switch (level_) {
    case 1:
      ++series_; // a null series is an empty one
      return true;
    case 2:
      deliver(ktime::Instant(), {}); // a null sample is an empty one
      return true;
    default:
      return true; // a null reply, or a null field left as it was
    }
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code &) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code &) { return true; }

private:
  enum class Field : std::uint8_t { kNone, kIgnored, kLastUpdated, kState };

  bool wantsText() const {
    return skip_ == 0 && level_ == 3 && (field_ == Field::kLastUpdated || field_ == Field::kState);
  }

  void deliver(const ktime::Instant &lastUpdated, std::string_view state) {
    if (series_ == 1)
      consumer_->Sample(lastUpdated, state);
  }

  // A container or scalar as the value of a key in a sample object.
  template <class Skip> bool value(boost::json::error_code &ec, const char *what, Skip skip) {
    switch (field_) {
    case Field::kLastUpdated:
      return fail(ec, std::string("json: cannot read ") + what + " as last_updated");
    case Field::kState:
      return fail(ec, std::string("json: cannot read ") + what + " as state");
    default:
      skip();
      return true;
    }
  }

  bool scalar(boost::json::error_code &ec, const char *what) {
    if (skip_ > 0)
      return true;
    switch (level_) {
    case 0:
      return fail(ec, std::string("json: cannot read ") + what + " as a list of series");
    case 1:
      return fail(ec, std::string("json: cannot read ") + what + " as a series");
    case 2:
      return fail(ec, std::string("json: cannot read ") + what + " as a history sample");
    default:
      return value(ec, what, [] {});
    }
  }

  bool fail(boost::json::error_code &ec, std::string message) {
    shapeError_ = std::move(message);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  SampleConsumer *consumer_;
  int level_ = 0;
  std::size_t skip_ = 0; ///< open containers inside a skipped value
  std::size_t series_ = 0;
  Field field_ = Field::kNone;
  std::string text_; ///< a key or string arriving in parts
  ktime::Instant lastUpdated_;
  std::string state_;
  std::string shapeError_;
};

boost::json::parse_options replyOptions() {
  boost::json::parse_options o;
  // As deep as a typical decoder goes, and bytes that are not UTF-8 are
  // taken as they are rather than failing the reply.
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;
  return o;
}

// The parser with its handler and the bookkeeping of the pieces fed to it.
class ReplyReader {
public:
  explicit ReplyReader(SampleConsumer *consumer) : parser_(replyOptions(), consumer) {}

  base::Status Feed(std::string_view chunk) {
    if (error_)
      return base::Fail(*error_);
    if (chunk.empty())
      return {};
    boost::json::error_code ec;
    const std::size_t n = parser_.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec)
      return failWith(ec);
    // The parser stops at the end of the value and takes the whitespace after
    // it; anything else left over is not part of one JSON value.
    if (n < chunk.size())
      return failWith("invalid character after the top-level value");
    return {};
  }

  // Ends the body; the number of series read.
  base::Result<std::size_t> Finish() {
    if (error_)
      return base::Fail(*error_);
    boost::json::error_code ec;
    static constexpr char kNothing[1] = {};
    parser_.write_some(false, kNothing, 0, ec);
    if (ec)
      return base::Fail(failWith(ec).error());
    return parser_.handler().series();
  }

private:
  base::Status failWith(const boost::json::error_code &ec) {
    const std::string &shape = parser_.handler().shapeError();
    if (!shape.empty()) {
      error_ = base::Error(shape);
      return base::Fail(*error_);
    }
    return failWith(ec.message());
  }
  base::Status failWith(const std::string &what) {
    error_ = base::Error("json: " + what);
    return base::Fail(*error_);
  }

  boost::json::basic_parser<ReplyHandler> parser_;
  std::optional<base::Error> error_;
};

// ---- The request ----

void appendQueryEscaped(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// One history request whose samples go to `consumer`; the number of series
// in the reply. Nothing is retried, nothing logged.
base::Result<std::size_t> fetchHistory(const HomeAssistant &ha, std::string_view entityID,
                                       const ktime::Instant &startTime,
                                       const ktime::Instant &endTime, SampleConsumer &consumer) {
  httpclient::Request request;
  request.url = historyURL(ha.BaseURL, entityID, startTime, endTime);
  if (auto parsed = boost::urls::parse_uri(request.url); !parsed)
    return base::Fail("parse \"" + request.url + "\": " + parsed.error().message());
  request.headers.emplace_back("Authorization", "Bearer " + ha.APIKey);
  request.timeout = historyTimeout();

  ReplyReader reader(&consumer);
  auto response =
      httpclient::Get(request, [&reader](std::string_view chunk) { return reader.Feed(chunk); });
  if (!response)
    return base::Fail(response.error());
  if (response->status != 200)
    return base::Fail(errNon200.Wrap(errNon200.message() + " - " + response->statusText));
  return reader.Finish();
}

// The day window of getDayHistory: dayStart(t) to t moved forward to the
// clock's 23:59:59, both by elapsed time.
std::pair<ktime::Instant, ktime::Instant> dayWindow(const ktime::Instant &t) {
  const ktime::Civil c = t.ToCivil();
  const ktime::Duration toEnd = (23 - c.hour) * ktime::kHour + (59 - c.minute) * ktime::kMinute +
                                (59 - c.second) * ktime::kSecond;
  return {dayStart(t), t.Add(toEnd)};
}

base::Result<DayData> reduceDayRemote(const HomeAssistant &ha, Rule rule, std::string_view entityID,
                                      const ktime::Instant &t) {
  const auto [start, end] = dayWindow(t);
  ReducingConsumer consumer(rule, ReplyReducer::Form::kSingleDay);
  auto series = fetchHistory(ha, entityID, start, end, consumer);
  if (!series)
    return base::Fail(series.error());
  return consumer.Finish(*series == 1).front();
}

base::Result<std::vector<DayData>> reduceBulkRemote(const HomeAssistant &ha, Rule rule,
                                                    std::string_view entityID,
                                                    const ktime::Instant &startTime,
                                                    const ktime::Instant &endTime) {
  ReducingConsumer consumer(rule, ReplyReducer::Form::kByDay);
  auto series = fetchHistory(ha, entityID, startTime, endTime, consumer);
  if (!series)
    return base::Fail(series.error());
  return fillMissing(consumer.Finish(*series == 1), startTime, endTime);
}

} // namespace

// ---- Public operations ----

ktime::Instant dayStart(const ktime::Instant &t) {
  return t.Add(-clockElapsed(t.ToCivil()));
}

std::optional<float> parseSample(std::string_view state) {
  if (state.empty())
    return std::nullopt;
  // "nan" takes no sign; "inf" and "infinity" may have one.
  if (equalsFoldASCII(state, "nan"))
    return std::numeric_limits<float>::quiet_NaN();
  bool negative = false;
  std::string_view r = state;
  if (r.front() == '+' || r.front() == '-') {
    negative = r.front() == '-';
    r.remove_prefix(1);
  }
  if (equalsFoldASCII(r, "inf") || equalsFoldASCII(r, "infinity"))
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

base::Result<std::vector<DayData>> fillMissing(const std::vector<DayData> &days,
                                               const ktime::Instant &startTime,
                                               const ktime::Instant &endTime) {
  const ktime::Instant currentTime = ktime::Now();
  const auto expectedDaysDiff = static_cast<std::int64_t>(wholeDays(startTime, endTime)) + 1;

  std::vector<DayData> result;
  result.reserve(days.size());
  if (days.empty())
    return result;

  ktime::Instant previousDay;
  float previousValue = 0;
  for (std::size_t k = 0; k < days.size(); ++k) {
    const DayData &day = days[k];
    if (k > 0 && dayOfMonth(day.DayTime) != dayOfMonth(previousDay.Add(kDay))) {
      // An entry not later than the one before gives a count of 0 or less.
      const double daysDiff = wholeDays(previousDay, day.DayTime);
      for (std::int64_t i = 1; static_cast<double>(i) < daysDiff; ++i)
        result.push_back(filledDay(previousDay.Add(i * kDay), previousValue));
    }
    result.push_back(day);
    previousDay = day.DayTime;
    previousValue = day.Value;
  }

  // The days after the last known one, up to and including today.
  if (dayOfMonth(previousDay) != dayOfMonth(currentTime)) {
    const double daysDiff = wholeDays(previousDay, currentTime);
    for (std::int64_t i = 1; static_cast<double>(i) <= daysDiff; ++i)
      result.push_back(filledDay(previousDay.Add(i * kDay), previousValue));
  }

  // The days before the first known one, counted back from today.
  const auto n = static_cast<std::int64_t>(result.size());
  if (n < expectedDaysDiff) {
    const std::int64_t shouldAdd = expectedDaysDiff - n;
    const ktime::Instant startDay = currentTime.Add(-n * kDay);
    std::vector<DayData> leading;
    leading.reserve(static_cast<std::size_t>(shouldAdd) + result.size());
    for (std::int64_t i = shouldAdd - 1; i >= 0; --i)
      leading.push_back(filledDay(startDay.Add(-i * kDay), 0));
    leading.insert(leading.end(), result.begin(), result.end());
    result = std::move(leading);
  }

  if (static_cast<std::int64_t>(result.size()) != expectedDaysDiff) {
    logline::Print(kLogicBugLine);
    return base::Fail(errLogicBug.Wrap(errLogicBug.message() + ": " +
                                       std::to_string(result.size()) + " for a period of " +
                                       std::to_string(expectedDaysDiff)));
  }
  return result;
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

std::string historyURL(std::string_view baseURL, std::string_view entityID,
                       const ktime::Instant &startTime, const ktime::Instant &endTime) {
  std::string url;
  url.reserve(baseURL.size() + entityID.size() + 128);
  url.append(baseURL);
  url += "/api/history/period/";
  appendQueryEscaped(url, startTime.FormatRFC3339());
  url += "?filter_entity_id=";
  url.append(entityID);
  url += "&end_time=";
  appendQueryEscaped(url, endTime.FormatRFC3339());
  return url;
}

base::Result<HistoryResult> parseHistoryReply(std::string_view body) {
  CollectingConsumer consumer;
  ReplyReader reader(&consumer);
  if (auto fed = reader.Feed(body); !fed)
    return base::Fail(fed.error());
  auto series = reader.Finish();
  if (!series)
    return base::Fail(series.error());
  if (*series != 1)
    return HistoryResult{};
  return std::move(consumer.samples);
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

void setHistoryTimeoutForTesting(ktime::Duration timeout) {
  historyTimeoutOverride.store(timeout, std::memory_order_relaxed);
}

// ---- Methods of Config ----

base::Result<std::vector<HistoryChange>> Config::queryHistory(std::string_view entityID,
                                                              const ktime::Instant &startTime,
                                                              const ktime::Instant &endTime) const {
  CollectingConsumer consumer;
  auto series = fetchHistory(HomeAssistant, entityID, startTime, endTime, consumer);
  if (!series)
    return base::Fail(series.error());
  if (*series != 1)
    return HistoryResult{};
  return std::move(consumer.samples);
}

base::Result<std::vector<HistoryChange>> Config::getDayHistory(std::string_view entityID,
                                                               const ktime::Instant &t) const {
  const auto [start, end] = dayWindow(t);
  return queryHistory(entityID, start, end);
}

base::Result<DayData> Config::historyAverageAndConvertToGreen(std::string_view entityID,
                                                              const ktime::Instant &t) const {
  return reduceDayRemote(HomeAssistant, Rule::kGreen, entityID, t);
}

base::Result<DayData> Config::historyDelta(std::string_view entityID,
                                           const ktime::Instant &t) const {
  return reduceDayRemote(HomeAssistant, Rule::kDelta, entityID, t);
}

base::Result<std::vector<DayData>>
Config::historyBulkAverageAndConvertToGreen(std::string_view entityID,
                                            const ktime::Instant &startTime,
                                            const ktime::Instant &endTime) const {
  return reduceBulkRemote(HomeAssistant, Rule::kGreen, entityID, startTime, endTime);
}

base::Result<std::vector<DayData>> Config::historyBulkDelta(std::string_view entityID,
                                                            const ktime::Instant &startTime,
                                                            const ktime::Instant &endTime) const {
  return reduceBulkRemote(HomeAssistant, Rule::kDelta, entityID, startTime, endTime);
}

} // namespace kelvara
