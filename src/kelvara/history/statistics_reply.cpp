// The events of Boost.JSON's incremental parser turned into hourly rows and
// the answer's verdict.
#include "kelvara/history/statistics_reply.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "kelvara/history/json_pieces.hpp"
#include "kelvara/history/reply_reader.hpp"

namespace kelvara {

namespace {

// Keys and the texts kept (type, error code and message) are cut off at the
// bound of a history reply's texts: a statistic ID is at most 255 bytes.
constexpr std::size_t kTextBound = kLongestText;

// Where in the answer the parser stands. Values of keys nobody reads are
// skipped, however deep, by counting the containers they open.
enum class Place : std::uint8_t {
  kOutside, ///< before or after the top-level object
  kTop,     ///< the message object
  kError,   ///< its "error" object
  kResult,  ///< its "result" object, keyed by statistic ID
  kRows,    ///< the list of rows of the statistic asked for
  kRow,     ///< one row
};

// What the last key means in the current place. The same text can mean something in one place and
// nothing in another, so fieldOf() decides by both.
enum class Field : std::uint8_t {
  kNone,
  kIgnored,
  kID,
  kType,
  kSuccess,
  kError,
  kResult,
  kCode,
  kMessage,
  kOurs, ///< in the result: the statistic asked for
  kStart,
  kValue,
};

// Follows the parser's events with three pieces of state: place_ (the container it is in), field_
// (the last key there) and skip_ (the depth inside a value nobody reads). Rows go to the consumer
// as they close; the message's own fields are kept for Impl::Finish() to judge. A callback that
// returns false, with `ec` set, stops the parser.
class Handler {
public:
  // Boost.JSON requires these limits of a handler. They are the largest possible, so length alone
  // never fails a reply; keep() bounds the memory instead.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Handler(std::string statisticID, std::string valueType, HourConsumer *consumer)
      : statisticID_(std::move(statisticID)), type_(std::move(valueType)), consumer_(consumer) {}

  // These stay empty until their key arrives. Keys may come in any order, the result even before
  // "success", so nothing is concluded from them before the body ends.
  std::optional<std::int64_t> id;
  std::string messageType;
  std::optional<bool> success;
  std::string code, message;
  bool sawObject = false;
  // Says in words what fail() found; empty when the text itself is not valid JSON.
  std::string shapeError;

  bool on_document_begin(boost::json::error_code &) { return true; }
  bool on_document_end(boost::json::error_code &) { return true; }

  bool on_object_begin(boost::json::error_code &ec) {
    if (skipping()) {
      ++skip_;
      return true;
    }
    switch (place_) {
    case Place::kOutside:
      place_ = Place::kTop;
      sawObject = true;
      return true;
    case Place::kTop:
      if (field_ == Field::kError)
        return enter(Place::kError);
      if (field_ == Field::kResult)
        return enter(Place::kResult);
      return skipValue();
    case Place::kRows:
      // Starts empty, so that a row without a value cannot inherit the one before it.
      row_ = Row{};
      return enter(Place::kRow);
    case Place::kResult:
      if (field_ == Field::kOurs)
        return fail(ec, "the rows of " + statisticID_ + " are not a list");
      return skipValue();
    default:
      return skipValue();
    }
  }

  bool on_object_end(std::size_t, boost::json::error_code &ec) {
    // The end of a container inside a skipped value. For an unread key with {"a": [1]}, skip_ goes
    // 1, 2, 1, 0, and the next key is read again.
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (place_) {
    case Place::kTop:
      place_ = Place::kOutside;
      return true;
    case Place::kError:
    case Place::kResult:
      // field_ still holds the inner object's last key, which does no harm: the next event here is
      // a new key or the object's end.
      place_ = Place::kTop;
      return true;
    case Place::kRow:
      // A row is judged only at its end, since "start" and the value may come in either order.
      // {"start": 1735689600000, "change": 0.5} calls Hour(1735689600000, 0.5); with "change":
      // null the hour is passed over without an error, but a missing start fails the reply.
      place_ = Place::kRows;
      if (!row_.start)
        return fail(ec, "a row of " + statisticID_ + " without a start");
      if (row_.value)
        consumer_->Hour(*row_.start, *row_.value);
      return true;
    default:
      return true;
    }
  }

  bool on_array_begin(boost::json::error_code &ec) {
    if (skipping()) {
      ++skip_;
      return true;
    }
    if (place_ == Place::kOutside)
      return fail(ec, "the message is not an object");
    if (place_ == Place::kResult && field_ == Field::kOurs)
      return enter(Place::kRows);
    if (place_ == Place::kRows)
      return fail(ec, "a row of " + statisticID_ + " is not an object");
    return skipValue();
  }

  // An empty list goes straight from kRows back to kResult: no rows, no error.
  bool on_array_end(std::size_t, boost::json::error_code &) {
    if (skip_ > 0)
      --skip_;
    else if (place_ == Place::kRows)
      place_ = Place::kResult;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    // A key may arrive in several parts, such as "sta" and "rt" at the border of two chunks. They
    // gather in text_ until on_key() brings the last one.
    if (!skipping())
      keep(text_, s);
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (skipping())
      return true;
    keep(text_, s);
    field_ = fieldOf(text_);
    // text_ serves keys and strings alike, so it must be empty before the value's first part
    // arrives.
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code &) {
    if (!skipping())
      keep(text_, s);
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code &ec) {
    if (skipping())
      return true;
    keep(text_, s);
    std::string text = std::move(text_);
    // A moved-from string has no specified content, so it is emptied explicitly for the next key.
    text_.clear();
    switch (place_) {
    case Place::kOutside:
      return fail(ec, "the message is not an object");
    case Place::kTop:
      // Wrong kinds of value fail only for keys that are read; a string under any other key is
      // dropped.
      if (field_ == Field::kType)
        messageType = std::move(text);
      else if (field_ == Field::kID || field_ == Field::kSuccess)
        return fail(ec, "a string as the message's " + fieldName());
      return true;
    case Place::kError:
      if (field_ == Field::kCode)
        code = std::move(text);
      else if (field_ == Field::kMessage)
        message = std::move(text);
      return true;
    case Place::kRows:
      return fail(ec, "a row of " + statisticID_ + " is not an object");
    case Place::kRow:
      if (field_ == Field::kStart || field_ == Field::kValue)
        return fail(ec, "a string as a row's " + fieldName());
      return true;
    // In the result, a string where the rows should be is an error; under another statistic's ID
    // it is ignored.
    default:
      if (field_ == Field::kOurs)
        return fail(ec, "the rows of " + statisticID_ + " are not a list");
      return true;
    }
  }

  // The parts can be ignored, since the parser hands over the finished number in one of the three
  // callbacks below.
  bool on_number_part(boost::json::string_view, boost::json::error_code &) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code &ec) {
    // Passed both ways: the double serves as a row's value, the integer as an exact id or start.
    return number(static_cast<double>(v), v, ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code &ec) {
    // Boost.JSON comes here only for integers too large for int64, so there is no exact value to
    // give. number() refuses such a number as an id, and as a start because it is beyond 9.0e15.
    return number(static_cast<double>(v), std::nullopt, ec);
  }
  bool on_double(double v, boost::json::string_view, boost::json::error_code &ec) {
    return number(v, std::nullopt, ec);
  }

  bool on_bool(bool v, boost::json::error_code &ec) {
    if (skipping())
      return true;
    if (place_ == Place::kOutside)
      return fail(ec, "the message is not an object");
    if (place_ == Place::kTop && field_ == Field::kSuccess)
      success = v;
    else if (place_ == Place::kRows)
      return fail(ec, "a row of " + statisticID_ + " is not an object");
    else if (place_ == Place::kRow && (field_ == Field::kStart || field_ == Field::kValue))
      return fail(ec, "a boolean as a row's " + fieldName());
    return true;
  }

  bool on_null(boost::json::error_code &ec) {
    if (skipping())
      return true;
    if (place_ == Place::kOutside)
      return fail(ec, "the message is not an object");
    if (place_ == Place::kRows)
      return fail(ec, "a row of " + statisticID_ + " is not an object");
    // A null "id" or "success" leaves its optional empty, and Finish() reports it as missing; a
    // null "start" fails when its row ends.
    return true; // a value not known for the hour, a null result or error
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code &) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code &) { return true; }

private:
  struct Row {
    std::optional<std::int64_t> start;
    std::optional<double> value;
  };

  bool skipping() const { return skip_ > 0; }

  // Clears field_ too, so that the outer key is not taken for one of the new container's.
  bool enter(Place p) {
    place_ = p;
    field_ = Field::kNone;
    return true;
  }

  bool skipValue() {
    // Counts the container just opened; the callers have checked that nothing is being skipped
    // yet. Its matching end brings skip_ back to 0.
    skip_ = 1;
    return true;
  }

  static void keep(std::string &text, boost::json::string_view s) {
    // Text beyond the bound is dropped silently, while the parser still reads the string to its
    // end.
    if (text.size() < kTextBound)
      text.append(s.data(), std::min(s.size(), kTextBound - text.size()));
  }

  Field fieldOf(std::string_view key) const {
    switch (place_) {
    case Place::kTop:
      if (key == "id")
        return Field::kID;
      if (key == "type")
        return Field::kType;
      if (key == "success")
        return Field::kSuccess;
      if (key == "error")
        return Field::kError;
      if (key == "result")
        return Field::kResult;
      break;
    case Place::kError:
      if (key == "code")
        return Field::kCode;
      if (key == "message")
        return Field::kMessage;
      break;
    case Place::kResult:
      // Only the ID asked for matches; the rows of any other statistic become kIgnored and are
      // skipped whole.
      if (key == statisticID_)
        return Field::kOurs;
      break;
    case Place::kRow:
      if (key == "start")
        return Field::kStart;
      // type_ is the value type given to the constructor, so with "change" a row's "mean" is
      // ignored.
      if (key == type_)
        return Field::kValue;
      break;
    default:
      break;
    }
    return Field::kIgnored;
  }

  std::string fieldName() const {
    switch (field_) {
    case Field::kID:
      return "id";
    case Field::kSuccess:
      return "success";
    case Field::kStart:
      return "start";
    case Field::kValue:
      // Error texts thus name the actual key, "change" or "mean".
      return type_;
    default:
      return "value";
    }
  }

  // `exact`: the value as an integer, when the text was one.
  bool number(double v, std::optional<std::int64_t> exact, boost::json::error_code &ec) {
    // All three number callbacks end here, so skipping and the checks by place are written once.
    if (skipping())
      return true;
    switch (place_) {
    case Place::kOutside:
      return fail(ec, "the message is not an object");
    case Place::kTop:
      if (field_ == Field::kID) {
        if (!exact)
          return fail(ec, "the message's id is not an integer");
        id = *exact;
      } else if (field_ == Field::kSuccess) {
        return fail(ec, "a number as the message's success");
      }
      return true;
    case Place::kRows:
      return fail(ec, "a row of " + statisticID_ + " is not an object");
    case Place::kRow:
      if (field_ == Field::kStart) {
        // Milliseconds: an integer, or a float holding one.
        if (!exact && !(std::isfinite(v) && std::fabs(v) < 9.0e15 && v == std::trunc(v)))
          return fail(ec, "a row's start is not a time in milliseconds");
        row_.start = exact ? *exact : static_cast<std::int64_t>(v);
      } else if (field_ == Field::kValue) {
        // Taken whatever its size; HourGrouper drops values beyond the 32-bit float range.
        row_.value = v;
      }
      return true;
    default:
      if (field_ == Field::kOurs)
        return fail(ec, "the rows of " + statisticID_ + " are not a list");
      return true;
    }
  }

  bool fail(boost::json::error_code &ec, std::string what) {
    // The parser passes on only `ec`, a generic code here, so the words are left in shapeError for
    // failWith() to prefer.
    shapeError = "statistics reply: " + std::move(what);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  std::string statisticID_;
  std::string type_;
  // Not owned: it must live as long as rows can still arrive.
  HourConsumer *consumer_;
  Place place_ = Place::kOutside;
  Field field_ = Field::kNone;
  std::size_t skip_ = 0; ///< open containers inside a skipped value
  std::string text_;     ///< a key or string arriving in parts
  Row row_;
};

} // namespace

// Joins the parser to the verdict on the whole answer. The first error is kept in error_ and
// returned by every later Feed() or Finish(), so a parser that stopped is not fed again.
struct StatisticsReplyReader::Impl {
  Impl(std::int64_t id, std::string statisticID, std::string type, HourConsumer *consumer)
      : id_(id), parser_(replyParseOptions(), std::move(statisticID), std::move(type), consumer) {}

  base::Status Feed(std::string_view chunk) {
    if (error_)
      return base::Fail(*error_);
    boost::json::error_code ec;
    writePiece(parser_, chunk, ec);
    if (ec)
      return failWith(ec);
    return {};
  }

  base::Status Finish() {
    if (error_)
      return base::Fail(*error_);
    boost::json::error_code ec;
    static constexpr char kNothing[1] = {};
    // An empty last write with `more` false tells the parser that the body has ended; a reply cut
    // off in the middle fails here.
    parser_.write_some(false, kNothing, 0, ec);
    if (ec)
      return failWith(ec);
    const Handler &h = parser_.handler();
    // Type and id are checked before success, so that a refusal is believed only if it answers
    // this command.
    if (h.messageType != "result")
      return failWith("statistics reply: a message of type \"" + h.messageType +
                      "\", not a result");
    // An empty optional differs from every number, so a missing id fails here as well.
    if (h.id != id_)
      return failWith("statistics reply: the answer to another command (id " +
                      (h.id ? std::to_string(*h.id) : std::string("missing")) + ", not " +
                      std::to_string(id_) + ")");
    if (!h.success)
      return failWith("statistics reply: a result without success");
    if (!*h.success) {
      // Wrapped in an error of its own, apart from malformed replies. Code "a" and message "b" add
      // ": a: b"; without either, the text ends in ": no code".
      error_ = errStatisticsRefused.Wrap(errStatisticsRefused.message() + ": " +
                                         (h.code.empty() ? "no code" : h.code) +
                                         (h.message.empty() ? "" : ": " + h.message));
      return base::Fail(*error_);
    }
    return {};
  }

  base::Status failWith(const boost::json::error_code &ec) {
    const std::string &shape = parser_.handler().shapeError;
    // The handler's own finding comes first, because its `ec` says no more than "invalid
    // argument"; the JSON fault is used when the parser itself objected.
    return failWith(shape.empty() ? "json: " + jsonFault(ec) : shape);
  }
  base::Status failWith(std::string what) {
    error_ = base::Error(std::move(what));
    return base::Fail(*error_);
  }

  std::int64_t id_;
  boost::json::basic_parser<Handler> parser_;
  std::optional<base::Error> error_;
};

StatisticsReplyReader::StatisticsReplyReader(std::int64_t id, std::string statisticID,
                                             std::string type, HourConsumer *consumer)
    : impl_(std::make_unique<Impl>(id, std::move(statisticID), std::move(type), consumer)) {}
// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
StatisticsReplyReader::~StatisticsReplyReader() = default;

base::Status StatisticsReplyReader::Feed(std::string_view chunk) {
  return impl_->Feed(chunk);
}

base::Status StatisticsReplyReader::Finish() {
  return impl_->Finish();
}

} // namespace kelvara
