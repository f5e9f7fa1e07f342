// Reading Home Assistant's history replies as they arrive. The reader
// decodes a reply the way a typed JSON decoder fills a list of lists of
// {last_updated, state} records: keys are matched case-insensitively, other
// keys are skipped whatever their value, null
// leaves a field, an element or a list empty. Each sample of the first series
// goes to a consumer as soon as its object closes.
//
// What a reply can make the reader keep is bounded whatever it sends: a state
// or a time (last_updated, last_changed) longer than kLongestText is not kept
// beyond that and fails the reply with errReplyTooLarge where it ends; keys
// longer than those it reads and every value it skips (attributes and the
// like, however long or deep) pass without being kept. So a reply of endless
// samples, or of one endless text, reads in flat memory until the request's
// deadline ends it.
//
//   CollectingConsumer samples;
//   ReplyReader reader(&samples);
//   if (auto s = reader.Feed(piece); !s) ...
//   auto series = reader.Finish(); // the number of series in the reply
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kelvara/history/samples.hpp"
#include "platform/error/error.hpp"
#include "platform/time/instant.hpp"

namespace kelvara {

/// The longest state or time a reply may hold. Home Assistant caps a
/// state at 255 characters and writes a time in 32; a few KiB leave room for
/// any escaping and any peer that is not quite Home Assistant.
inline constexpr std::size_t kLongestText = 4096;

/// A reply of Home Assistant holds more than Kelvara keeps of one: a state
/// beyond kLongestText (reply_reader.hpp), a state object beyond what one can
/// be. Wrapped with what was too large and the sensor it came for.
inline const base::Error errReplyTooLarge =
    base::Error::Fixed("Home Assistant's reply is too large to be read");

/// Receives the samples of a reply's first series, in order.
class SampleConsumer {
public:
  virtual ~SampleConsumer() = default;
  virtual void Sample(const ktime::Instant &lastUpdated, std::string_view state) = 0;
};

/// Keeps every sample (queryHistory, parseHistoryReply).
class CollectingConsumer final : public SampleConsumer {
public:
  void Sample(const ktime::Instant &lastUpdated, std::string_view state) override {
    samples.push_back(HistoryChange{lastUpdated, std::string(state)});
  }
  HistoryResult samples;
};

/// Boost.JSON's incremental parser over the pieces of one reply body. Not for
/// use from several threads at once.
class ReplyReader {
public:
  explicit ReplyReader(SampleConsumer *consumer);
  ~ReplyReader();
  ReplyReader(const ReplyReader &) = delete;
  ReplyReader &operator=(const ReplyReader &) = delete;

  /// The next piece of the body; after an error every later call fails too.
  [[nodiscard]] base::Status Feed(std::string_view chunk);

  /// Ends the body; the number of series read.
  [[nodiscard]] base::Result<std::size_t> Finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Reads a whole history reply: exactly one series gives its samples; none,
/// two or more give an empty list; anything but JSON of that shape an error.
[[nodiscard]] base::Result<HistoryResult> parseHistoryReply(std::string_view body);

} // namespace kelvara
