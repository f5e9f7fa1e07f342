// The fake's long-term statistics: hourly rows computed from an entity's
// recorded states, as Home Assistant's recorder compiles them, or imported
// ones answered as the recorder answers them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "support/fake_home_assistant.hpp"

namespace fakeha {
namespace {

constexpr std::int64_t kHour = 3600;

std::optional<double> numeric(std::string_view state) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(state.data(), state.data() + state.size(), v);
  if (ec != std::errc() || ptr != state.data() + state.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

double seconds(const ktime::Instant &t) {
  return static_cast<double>(t.Unix()) + static_cast<double>(t.Nanos()) / 1e9;
}

// Folds states in time order into hourly rows from `first` (a full hour).
class HourFolder {
public:
  HourFolder(StatisticKind kind, std::int64_t first) : kind_(kind), hour_(first) {}

  // The state `state` from `at` on; hours that ended before it are closed.
  void State(double at, std::string_view state) {
    closeUntil(at);
    const std::optional<double> v = numeric(state);
    if (kind_ == StatisticKind::kMeter) {
      if (!v)
        return; // a meter keeps its last reading through "unavailable"
      if (level_)
        change_ += *v >= *level_ ? *v - *level_ : *v; // a drop is a reset to 0
      // A reading in force when the hour began (the window's first state,
      // stamped with its start) is the sum of the hour before.
      else if (at <= static_cast<double>(hour_))
        levelAtStart_ = true;
      level_ = v;
      return;
    }
    accumulate(at);
    current_ = v;
    extremes();
  }

  // Closes every hour that ends at or before `limit`.
  std::vector<StatisticsRow> Finish(std::int64_t limit) {
    while (hour_ + kHour <= limit)
      closeHour();
    return std::move(rows_);
  }

private:
  void closeUntil(double at) {
    while (static_cast<double>(hour_ + kHour) <= at)
      closeHour();
  }

  // The time since the last change, in the current hour, counted for the mean.
  void accumulate(double at) {
    const double from = std::max(since_, static_cast<double>(hour_));
    if (current_ && at > from) {
      weighted_ += *current_ * (at - from);
      duration_ += at - from;
    }
    since_ = at;
  }

  // The value in force counts for the hour's least and greatest.
  void extremes() {
    if (!current_)
      return;
    min_ = min_ ? std::min(*min_, *current_) : *current_;
    max_ = max_ ? std::max(*max_, *current_) : *current_;
  }

  void closeHour() {
    StatisticsRow row;
    row.start = hour_ * 1000;
    row.end = (hour_ + kHour) * 1000;
    if (kind_ == StatisticKind::kMeter) {
      if (level_) {
        // A statistic's very first hour has the change 0: its sum starts there.
        if (!levelAtStart_)
          change_ = 0;
        sum_ += change_;
        row.change = change_;
        row.state = level_;
        row.sum = sum_;
        rows_.push_back(row);
      }
      change_ = 0;
      levelAtStart_ = level_.has_value();
    } else {
      accumulate(static_cast<double>(hour_ + kHour));
      if (duration_ > 0) {
        row.mean = weighted_ / duration_;
        row.min = min_;
        row.max = max_;
        rows_.push_back(row);
      }
      weighted_ = duration_ = 0;
      min_ = max_ = std::nullopt;
      extremes(); // the next hour starts with the value in force
    }
    hour_ += kHour;
  }

  StatisticKind kind_;
  std::int64_t hour_;
  std::vector<StatisticsRow> rows_;
  std::optional<double> level_; ///< meter: the last reading
  bool levelAtStart_ = false;   ///< meter: a reading was in force when the hour began
  double change_ = 0;
  double sum_ = 0;
  std::optional<double> current_; ///< measurement: the value in force, if numeric
  double since_ = 0;
  double weighted_ = 0;
  double duration_ = 0;
  std::optional<double> min_, max_;
};

} // namespace

std::vector<StatisticsRow> HourlyStatistics(const RowSource &rows, StatisticKind kind,
                                            const ktime::Instant &start,
                                            const ktime::Instant &end) {
  // Rows start on full hours at or after `start`, before `end`, and only for
  // hours that have ended: the current one is compiled later.
  const auto ceilHour = [](const ktime::Instant &t) {
    const std::int64_t s = t.Unix() + (t.Nanos() > 0 ? 1 : 0);
    return (s + kHour - 1) / kHour * kHour; // times after 1970 only
  };
  const std::int64_t first = ceilHour(start);
  const std::int64_t lastEnd = std::min(ceilHour(end), ktime::Now().Unix() / kHour * kHour);
  if (lastEnd <= first)
    return {};
  HourFolder folder(kind, first);
  const ktime::Instant from = ktime::Instant::FromUnix(first, 0, ktime::Zone::UTC());
  const ktime::Instant to = ktime::Instant::FromUnix(lastEnd, 0, ktime::Zone::UTC());
  rows(from, to, [&folder](const fakeha::State &st) {
    folder.State(seconds(st.at), st.state);
    return true;
  });
  return folder.Finish(lastEnd);
}

std::vector<StatisticsRow> ImportedStatistics(const std::vector<StatisticsRow> &stored,
                                              const ktime::Instant &start,
                                              const ktime::Instant &end) {
  const auto ms = [](const ktime::Instant &t) {
    return t.Unix() * 1000 + static_cast<std::int64_t>(t.Nanos()) / 1'000'000;
  };
  const std::int64_t from = ms(start), to = ms(end);
  std::vector<StatisticsRow> out;
  std::optional<double> previousSum; // of the last row before the window
  for (const StatisticsRow &stat : stored) {
    if (stat.start < from) {
      previousSum = stat.sum;
      continue;
    }
    if (stat.start >= to)
      break;
    StatisticsRow row = stat;
    row.end = row.start + kHour * 1000;
    if (row.sum) {
      row.change = *row.sum - previousSum.value_or(0);
      previousSum = row.sum;
    }
    out.push_back(row);
  }
  return out;
}

} // namespace fakeha
