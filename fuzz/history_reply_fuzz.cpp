// Fuzzes the streamed reading of a Home Assistant history reply. For every
// input, each rule and each form, ReplyReducer must give exactly what reading
// the whole reply (parseHistoryReply) and reducing it (reduceDay, reduceByDay)
// gives, whether the body arrives in one piece, byte by byte, or cut at
// pseudo-random points; failures must carry the same message.
//
// The local zone has its daylight-saving changes at midnight, so that days of
// 23 and 25 hours and a day start that does not exist on the clock come up.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cuts.hpp"
#include "kelvara/history/reduction.hpp"
#include "kelvara/history/reply_reader.hpp"

namespace {

using kelvara::DayData;
using kelvara::ReplyReducer;
using kelvara::Rule;
using Outcome = base::Result<std::vector<DayData>>;

[[noreturn]] void fail(const char *what, std::string_view body) {
  std::fprintf(stderr, "%s; reply:\n%.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

bool sameFloat(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (a != a && b != b); // any NaN is the same result
}

bool sameDay(const DayData &a, const DayData &b) {
  return a.DayTime == b.DayTime && a.DayNumber == b.DayNumber && a.Measurements == b.Measurements &&
         sameFloat(a.Value, b.Value) && sameFloat(a.High, b.High) && sameFloat(a.Low, b.Low);
}

bool sameOutcome(const Outcome &a, const Outcome &b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return a.error().message() == b.error().message();
  if (a->size() != b->size())
    return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!sameDay((*a)[i], (*b)[i]))
      return false;
  return true;
}

using fuzzcuts::Cuts;

// Feeds `body` in pieces of the sizes `next()` gives (0: all at once).
template <class Next>
Outcome streamed(Rule rule, ReplyReducer::Form form, std::string_view body, Next next) {
  ReplyReducer reducer(rule, form);
  for (std::size_t at = 0; at < body.size();) {
    std::size_t n = next();
    if (n == 0)
      n = body.size();
    if (auto fed = reducer.Feed(body.substr(at, n)); !fed)
      return base::Fail(fed.error());
    at += n;
  }
  return reducer.Finish();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::setenv("TZ", "America/Santiago", 1);
  ktime::ResetLocalZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  const auto whole = kelvara::parseHistoryReply(body);
  for (const Rule rule : {Rule::kGreen, Rule::kDelta}) {
    for (const auto form : {ReplyReducer::Form::kSingleDay, ReplyReducer::Form::kByDay}) {
      Outcome want = base::Fail(whole ? base::Error("") : whole.error());
      if (whole && form == ReplyReducer::Form::kSingleDay)
        want = std::vector<DayData>{kelvara::reduceDay(rule, *whole)};
      else if (whole)
        want = kelvara::reduceByDay(rule, *whole);
      if (!sameOutcome(streamed(rule, form, body, [] { return std::size_t{0}; }), want))
        fail("the reply read in one piece differs from reading it whole", body);
      if (!sameOutcome(streamed(rule, form, body, [] { return std::size_t{1}; }), want))
        fail("the reply read byte by byte differs from reading it whole", body);
      Cuts cuts(body);
      if (!sameOutcome(streamed(rule, form, body, [&cuts] { return cuts.Next(); }), want))
        fail("the reply read in random pieces differs from reading it whole", body);
    }
  }
  return 0;
}
