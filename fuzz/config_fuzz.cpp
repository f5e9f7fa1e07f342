// Fuzzes the config.json reader and writer: any text the reader accepts must
// survive a round trip. Writing the record and reading the result back gives
// the same record, and writing that again gives the same text, byte for byte.
//
// One difference is by design: a date with the offset +00:00 or -00:00 is
// read in a fixed zone of offset 0, which is written as "Z" and so read back
// in UTC. The instant and its clock reading are the same; only Equals tells
// the zones apart.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvara/config/config.hpp"

namespace {

[[noreturn]] void fail(const char *what, std::string_view detail) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The record as it reads back after a write.
kelvara::Config asReadBack(kelvara::Config config) {
  ktime::Instant &date = config.HomeAssistant.InstallationDate;
  if (date.zone() == ktime::Zone::Fixed(0))
    date = date.In(ktime::Zone::UTC());
  return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto first = kelvara::ParseConfigJSON(text);
  if (!first)
    return 0;
  // A date read from the file is written in its own zone, so it fits the year
  // range of the writer whenever the reader took it.
  auto written = kelvara::FormatConfigJSON(*first);
  if (!written)
    fail("a record read from the file cannot be written", written.error().message());
  auto second = kelvara::ParseConfigJSON(*written);
  if (!second)
    fail("the writer's text cannot be read back", second.error().message() + "\n" + *written);
  if (!second->Equals(asReadBack(*first)))
    fail("reading the written text gives another record", *written);
  auto rewritten = kelvara::FormatConfigJSON(*second);
  if (!rewritten || *rewritten != *written)
    fail("writing the record again gives another text",
         *written + "\n" + (rewritten ? *rewritten : rewritten.error().message()));
  return 0;
}
