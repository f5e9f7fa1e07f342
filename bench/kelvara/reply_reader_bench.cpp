// The reply reader alone, without a network: a bulk reduction of a reply held
// in memory, fed in the 16 KiB pieces curl hands over, next to Boost.JSON's
// DOM parse of the same bytes as a point of reference. Shows what the
// per-sample path (JSON events, RFC 3339, the float, the local day) costs.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "kelvara/history/reduction.hpp"
#include "platform/time/instant.hpp"

namespace {

// A reply in Home Assistant's full state-object form: one row every 10 s.
std::string Reply(int days) {
  std::string out = "[[";
  const std::int64_t start = 1'700'000'000;
  char row[512];
  for (std::int64_t k = 0; k < std::int64_t{days} * 8640; ++k) {
    const std::int64_t t = start + k * 10;
    const ktime::Instant at = ktime::Instant::FromUnix(
        t, static_cast<std::int32_t>((k * 104729) % 1000000) * 1000, ktime::Zone::UTC());
    const ktime::Civil c = at.ToCivil();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02dT%02d:%02d:%02d.%06d+00:00",
                  static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                  c.nanosecond / 1000);
    const int n = std::snprintf(
        row, sizeof row,
        "%s{\"entity_id\":\"sensor.energy_meter\",\"state\":\"%.3f\",\"attributes\":{"
        "\"state_class\":\"total_increasing\",\"unit_of_measurement\":\"kWh\",\"device_class\":"
        "\"energy\",\"friendly_name\":\"Energy meter\"},\"last_changed\":\"%s\",\"last_updated\":"
        "\"%s\",\"context\":{\"id\":\"01HB8Q4W0M3Z2J7Y5X6V9T8R7Q\",\"parent_id\":null,\"user_id\":"
        "null}}",
        k == 0 ? "" : ",", 1000 + 0.001 * static_cast<double>(k * 10), stamp, stamp);
    out.append(row, static_cast<std::size_t>(n));
  }
  out += "]]";
  return out;
}

void BM_StreamedBulkDelta(benchmark::State &state) {
  const std::string body = Reply(static_cast<int>(state.range(0)));
  constexpr std::size_t kPiece = 16 * 1024;
  for (auto _ : state) {
    kelvara::ReplyReducer reducer(kelvara::Rule::kDelta, kelvara::ReplyReducer::Form::kByDay);
    for (std::size_t at = 0; at < body.size(); at += kPiece)
      if (!reducer.Feed(std::string_view(body).substr(at, kPiece)))
        state.SkipWithError("feed failed");
    auto days = reducer.Finish();
    if (!days)
      state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(days);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StreamedBulkDelta)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_DomParseForReference(benchmark::State &state) {
  const std::string body = Reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(body, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DomParseForReference)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
