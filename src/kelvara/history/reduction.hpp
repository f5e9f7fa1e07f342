// The daily reductions of sensor samples, folded in as the samples arrive: a
// reply reduced while it is read (ReplyReducer) gives what reading it whole
// and reducing its samples (reduceDay, reduceByDay) gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvara/history/reply_reader.hpp"
#include "kelvara/history/samples.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// Parses a sample's state as a 32-bit float with the accepted syntax; empty
/// when it does not parse or lies beyond the 32-bit range.
[[nodiscard]] std::optional<float> parseSample(std::string_view state);

/// How a sensor's samples become a day's value: the green share (100 minus the
/// mean of a fossil percentage) or the spread of a cumulative meter.
enum class Rule : std::uint8_t { kGreen, kDelta };

// The whole-list forms: the reference the streamed reading below must equal
// (the program streams; the tests and the fuzz targets compare the two).

/// The single-day reduction of `samples` taken as one group (DayTime and
/// DayNumber left empty); unparsable states are skipped.
[[nodiscard]] DayData reduceDay(Rule rule, const HistoryResult &samples);

/// The bulk reduction before gap filling: samples grouped by their local
/// date, groups in order of their first sample; DayTime is dayStart of that
/// sample on the local clock, DayNumber its day of the month.
[[nodiscard]] std::vector<DayData> reduceByDay(Rule rule, const HistoryResult &samples);

/// Reads a history reply in pieces as they arrive and reduces each sample at
/// once, holding only the day groups. The outcome equals parseHistoryReply
/// followed by reduceDay or reduceByDay, for every reply and every split of
/// it into pieces. Not for use from several threads at once.
class ReplyReducer {
public:
  enum class Form : std::uint8_t {
    kSingleDay, ///< one group of all samples, as reduceDay
    kByDay,     ///< day groups, as reduceByDay
  };

  ReplyReducer(Rule rule, Form form);
  ~ReplyReducer();
  ReplyReducer(const ReplyReducer &) = delete;
  ReplyReducer &operator=(const ReplyReducer &) = delete;

  /// The next piece of the body; after an error every later call fails too.
  [[nodiscard]] base::Status Feed(std::string_view chunk);

  /// Ends the body. kSingleDay gives one entry, kByDay the groups (none when
  /// the reply did not hold exactly one series).
  [[nodiscard]] base::Result<std::vector<DayData>> Finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Folds samples into day groups as they come; the same steps serve the
/// single-day form (one group) and the bulk form (a group per local date).
/// Fed by the replies of one or more requests in turn; one thread at a time.
class ReducingConsumer final : public SampleConsumer {
public:
  ReducingConsumer(Rule rule, ReplyReducer::Form form);

  void Sample(const ktime::Instant &lastUpdated, std::string_view state) override;

  /// The groups finished in list order; an empty reply gives the rule's
  /// result for no sample (single day) or no group (bulk).
  std::vector<DayData> Finish(bool exactlyOneSeries);

private:
  void apply(DayData &g, float v) const;

  Rule rule_;
  ReplyReducer::Form form_;
  std::vector<DayData> groups_;
  std::vector<ktime::Date> dates_;                     ///< the local date of each group
  ktime::DateFinder localDates_{ktime::Zone::Local()}; ///< samples to their local dates
};

} // namespace kelvara
