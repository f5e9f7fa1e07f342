// The events of Boost.JSON's incremental parser turned into history samples.
#include "kelvara/history/reply_reader.hpp"

#include <optional>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "kelvara/history/json_pieces.hpp"
#include "platform/text/text.hpp"

namespace kelvara {

namespace {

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
    if (text::AsciiLower(key[i]) != want)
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
  const std::optional<base::Error> &shapeError() const { return shapeError_; }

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
      hasLastUpdated_ = hasLastChanged_ = false;
      state_.clear();
      return true;
    default:
      return value(ec, "an object", [this] { skip_ = 1; });
    }
  }

  bool on_object_end(std::size_t, boost::json::error_code &ec) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    level_ = 2;
    // A minimal reply's later rows carry the row's time as last_changed.
    if (!hasLastUpdated_ && hasLastChanged_) {
      auto t = ktime::ParseRFC3339(lastChanged_);
      if (!t)
        return fail(ec, "json: last_changed: " + t.error().message());
      lastUpdated_ = *t;
    }
    deliver(lastUpdated_, state_);
    return true;
  }

  // A key is kept only as long as one of those read could be; a longer one
  // is some other key, skipped without being kept.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (skip_ == 0)
      keepKeyPart(s);
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (skip_ > 0)
      return true;
    std::string_view key(s.data(), s.size());
    if (!text_.empty() || keyTooLong_) {
      keepKeyPart(s);
      key = text_;
    }
    if (keyTooLong_) {
      field_ = Field::kIgnored;
    } else if (keyMatches(key, "last_updated")) {
      field_ = Field::kLastUpdated;
      hasLastUpdated_ = true;
    } else if (keyMatches(key, "last_changed")) {
      field_ = Field::kLastChanged;
    } else if (keyMatches(key, "state"))
      field_ = Field::kState;
    else
      field_ = Field::kIgnored;
    text_.clear();
    keyTooLong_ = false;
    return true;
  }

  // A text beyond kLongestText is no longer kept, and fails the reply when
  // it ends: failing earlier would make the error depend on where the body
  // is cut (a syntax error later in the same string would come first when
  // it arrives in one piece).
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (!wantsText() || textTooLong_)
      return true;
    if (text_.size() + s.size() > kLongestText) {
      textTooLong_ = true;
      text_.clear();
      return true;
    }
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code &ec) {
    if (skip_ > 0)
      return true;
    if (level_ < 3)
      return fail(ec, level_ == 2 ? "json: cannot read a string as a history sample"
                                  : "json: cannot read a string as a list of series");
    if (wantsText() && (textTooLong_ || text_.size() + s.size() > kLongestText))
      return tooLong(ec);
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
    } else if (field_ == Field::kLastChanged) {
      lastChanged_.assign(text); // keeps its capacity from row to row
      hasLastChanged_ = true;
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
  enum class Field : std::uint8_t { kNone, kIgnored, kLastUpdated, kLastChanged, kState };

  // The longest key read: "last_updated" (or "last_changed") with every s
  // written as U+017F.
  static constexpr std::size_t kLongestKey = 14;

  bool wantsText() const {
    return skip_ == 0 && level_ == 3 &&
           (field_ == Field::kLastUpdated || field_ == Field::kLastChanged ||
            field_ == Field::kState);
  }

  void keepKeyPart(boost::json::string_view s) {
    if (keyTooLong_ || text_.size() + s.size() > kLongestKey) {
      keyTooLong_ = true;
      text_.clear();
      return;
    }
    text_.append(s.data(), s.size());
  }

  bool tooLong(boost::json::error_code &ec) {
    const char *name = field_ == Field::kState         ? "state"
                       : field_ == Field::kLastChanged ? "last_changed"
                                                       : "last_updated";
    return fail(ec, errReplyTooLarge.Wrap(std::string("json: a ") + name + " longer than " +
                                          std::to_string(kLongestText) +
                                          " bytes, which no sensor sends"));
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
    return fail(ec, base::Error(std::move(message)));
  }
  bool fail(boost::json::error_code &ec, base::Error error) {
    shapeError_ = std::move(error);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  SampleConsumer *consumer_;
  int level_ = 0;
  std::size_t skip_ = 0; ///< open containers inside a skipped value
  std::size_t series_ = 0;
  Field field_ = Field::kNone;
  std::string text_; ///< a key or string arriving in parts, at most kLongestText bytes
  bool keyTooLong_ = false;
  bool textTooLong_ = false; ///< the text arriving is past kLongestText
  ktime::Instant lastUpdated_;
  bool hasLastUpdated_ = false; ///< the key came, whatever its value
  std::string lastChanged_;     ///< parsed only when last_updated is absent
  bool hasLastChanged_ = false;
  std::string state_;
  std::optional<base::Error> shapeError_;
};

} // namespace

// The parser with its handler and the bookkeeping of the pieces fed to it.
struct ReplyReader::Impl {
  explicit Impl(SampleConsumer *consumer) : parser_(replyParseOptions(), consumer) {}

  base::Status Feed(std::string_view chunk) {
    if (error_)
      return base::Fail(*error_);
    boost::json::error_code ec;
    writePiece(parser_, chunk, ec);
    if (ec)
      return failWith(ec);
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

  base::Status failWith(const boost::json::error_code &ec) {
    if (const auto &shape = parser_.handler().shapeError()) {
      error_ = *shape;
      return base::Fail(*error_);
    }
    return failWith(jsonFault(ec));
  }
  base::Status failWith(const std::string &what) {
    error_ = base::Error("json: " + what);
    return base::Fail(*error_);
  }

  boost::json::basic_parser<ReplyHandler> parser_;
  std::optional<base::Error> error_;
};

ReplyReader::ReplyReader(SampleConsumer *consumer) : impl_(std::make_unique<Impl>(consumer)) {}
ReplyReader::~ReplyReader() = default;

base::Status ReplyReader::Feed(std::string_view chunk) {
  return impl_->Feed(chunk);
}

base::Result<std::size_t> ReplyReader::Finish() {
  return impl_->Finish();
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

} // namespace kelvara
