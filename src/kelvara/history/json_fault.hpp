// The words for a fault of Boost.JSON's incremental parser, the same wherever
// the text was cut into pieces (for the readers of this folder).
#pragma once

#include <string>

#include <boost/json/error.hpp>

namespace kelvara {

/// `ec`'s message, except that a bad \u escape (a lone surrogate, a non-hex
/// digit) is always "invalid \u escape in a string": Boost.JSON names it
/// differently when fewer than 11 bytes follow the 'u' in the piece at hand.
[[nodiscard]] inline std::string jsonFault(const boost::json::error_code &ec) {
  if (ec == boost::json::error::illegal_leading_surrogate ||
      ec == boost::json::error::illegal_trailing_surrogate ||
      ec == boost::json::error::expected_hex_digit)
    return "invalid \\u escape in a string";
  return ec.message();
}

} // namespace kelvara
