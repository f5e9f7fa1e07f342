// The daily reductions of sensor samples, folded in as the samples arrive
// (for use inside this folder only; the public forms are in requests.hpp).
#pragma once

#include <string_view>
#include <vector>

#include "kelvara/history/reply_reader.hpp"
#include "kelvara/history/requests.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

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
