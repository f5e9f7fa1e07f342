// Feeding Boost.JSON's incremental parser a reply piece by piece, for the
// readers of this folder (reply_reader.cpp, statistics_reply.cpp): the same
// options for both, and faults whose words do not depend on where the reply
// was cut.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/basic_parser.hpp>
#include <boost/json/error.hpp>

namespace kelvara {

/// As deep as a typical decoder goes, and bytes that are not UTF-8 taken as
/// they are rather than failing the reply.
[[nodiscard]] inline boost::json::parse_options replyParseOptions() {
  boost::json::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = true;
  return o;
}

/// Writes the next piece of one JSON value into `parser`; `ec` is set on a
/// fault, error::extra_data when bytes other than white space follow the
/// value (the parser stops at its end and takes the white space after it).
template <class Handler>
void writePiece(boost::json::basic_parser<Handler> &parser, std::string_view piece,
                boost::json::error_code &ec) {
  if (piece.empty())
    return;
  const std::size_t n = parser.write_some(true, piece.data(), piece.size(), ec);
  if (!ec && n < piece.size())
    ec = boost::json::error::extra_data;
}

/// `ec`'s message, except that a bad \u escape (a lone surrogate, a non-hex
/// digit) is always "invalid \u escape in a string": Boost.JSON names it
/// differently when fewer than 11 bytes follow the 'u' in the piece at hand.
[[nodiscard]] inline std::string jsonFault(const boost::json::error_code &ec) {
  if (ec == boost::json::error::illegal_leading_surrogate ||
      ec == boost::json::error::illegal_trailing_surrogate ||
      ec == boost::json::error::expected_hex_digit)
    return "invalid \\u escape in a string";
  if (ec == boost::json::error::extra_data)
    return "invalid character after the top-level value";
  return ec.message();
}

} // namespace kelvara
