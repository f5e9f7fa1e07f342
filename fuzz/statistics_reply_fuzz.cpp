// Fuzzes the streamed reading of an answer to recorder/statistics_during_period.
// For every input and both value types, the rows and the verdict must be the
// same whether the answer arrives in one piece, byte by byte, or cut at
// pseudo-random points; a failure must carry the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cuts.hpp"
#include "kelvara/history/statistics_reply.hpp"

namespace {

[[noreturn]] void fail(const char *what, std::string_view body) {
  std::fprintf(stderr, "%s; answer:\n%.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

struct Outcome {
  std::vector<std::pair<std::int64_t, std::uint64_t>> hours; ///< the values as bits
  std::string error;
  bool operator==(const Outcome &) const = default;
};

class Hours final : public kelvara::HourConsumer {
public:
  void Hour(std::int64_t startMs, double value) override {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out.emplace_back(startMs, bits);
  }
  std::vector<std::pair<std::int64_t, std::uint64_t>> out;
};

using fuzzcuts::Cuts;

// Reads `body` in pieces of the sizes `next()` gives (0: all at once).
template <class Next> Outcome streamed(const char *type, std::string_view body, Next next) {
  Hours hours;
  kelvara::StatisticsReplyReader reader(7, "sensor.meter", type, &hours);
  Outcome out;
  for (std::size_t at = 0; at < body.size() && out.error.empty();) {
    std::size_t n = next();
    if (n == 0)
      n = body.size();
    if (auto fed = reader.Feed(body.substr(at, n)); !fed)
      out.error = fed.error().message();
    at += n;
  }
  if (out.error.empty())
    if (auto s = reader.Finish(); !s)
      out.error = s.error().message();
  if (out.error.empty())
    out.hours = std::move(hours.out);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  for (const char *type : {"change", "mean"}) {
    const Outcome whole = streamed(type, body, [] { return std::size_t{0}; });
    if (!(streamed(type, body, [] { return std::size_t{1}; }) == whole))
      fail("the answer read byte by byte differs from reading it in one piece", body);
    Cuts cuts(body);
    if (!(streamed(type, body, [&cuts] { return cuts.Next(); }) == whole))
      fail("the answer read in random pieces differs from reading it in one piece", body);
  }
  return 0;
}
