// The fake Home Assistant's wire helpers (for fake_home_assistant.cpp): time
// and JSON text in Home Assistant's style, the rows of a history reply, the
// status line's reason phrase, the choice of compression and the compressor,
// and sending on a socket, whole or as one chunk of chunked encoding.
//
// Where the platform's text helpers write the same bytes, the fake uses them
// (text::EqualsIgnoreCase, text::ToLower); trim and appendJsonString here
// differ from text::Trim and text::AppendJSONString on purpose, see below.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/instant.hpp"
#include "support/fake_home_assistant.hpp"

namespace fakeha {

/// `s` without the spaces and tabs at either end and a '\r' at its end
/// (text::Trim keeps the '\r', which a header line read here may still have).
[[nodiscard]] std::string_view trim(std::string_view s);

/// Appends `value` (not negative) in decimal, with leading zeros to `width`.
void appendDigits(std::string &out, std::int64_t value, int width);

/// Appends an instant as Home Assistant writes one:
/// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the microseconds only when not zero.
void appendTime(std::string &out, std::int64_t unix, std::int32_t nanos);

/// Appends `s` as a JSON string literal: '"' and '\\' escaped, control
/// characters as "\u00xx", every other byte as it is (text::AppendJSONString
/// also escapes <, > and &, writes "\n" short and replaces invalid UTF-8).
void appendJsonString(std::string &out, std::string_view s);

/// The attributes an entity has when none were set for it.
[[nodiscard]] std::string defaultAttributes(std::string_view entity);

/// The attributes as the recorder keeps them, and so as history rows carry
/// them: without those it never records (an integration's attribution, for
/// one), which GET /api/states still shows.
[[nodiscard]] std::string recordedAttributes(std::string_view attributesJson);

// The query flags that shape a history reply; each is present or absent,
// whatever its value.
struct ReplyShape {
  bool skipInitial = false;  ///< skip_initial_state: no row stamped with the start
  bool minimal = false;      ///< minimal_response: rows after a series' first are short
  bool noAttributes = false; ///< no_attributes: "attributes" is {}
  std::optional<ktime::Instant> keptFrom; ///< raw history before it has been purged
};

/// A row of minimal_response after its series' first: the state and the time
/// of its last change, nothing else (not even last_updated).
void appendMinimalState(std::string &out, const State &s);

/// A full history or state row.
void appendState(std::string &out, std::string_view entity, std::string_view attributes,
                 const State &s);

/// The reason phrase of an HTTP status, "Unknown" for one the fake never sends.
[[nodiscard]] const char *reasonOf(int status);

enum class Coding : std::uint8_t { kIdentity, kGzip, kDeflate };

/// Which compression the client accepts; deflate wins over gzip when both are
/// listed, as Home Assistant chooses.
[[nodiscard]] Coding chooseCoding(const RecordedRequest &req);

// zlib's deflate in a gzip or zlib wrapper, fed piece by piece.
class Compressor {
public:
  explicit Compressor(Coding coding);
  ~Compressor();
  Compressor(const Compressor &) = delete;
  Compressor &operator=(const Compressor &) = delete;

  /// `in` compressed (or as it is), with everything pending when `finish`.
  std::string Run(std::string_view in, bool finish);

  /// `in` compressed and flushed with the compressor's memory wiped
  /// (Z_FULL_FLUSH): the same `in` then gives the same bytes every time, so
  /// they can be sent again and again as one endless stream.
  std::string Flushed(std::string_view in);

private:
  bool active_;
  z_stream z_{};
};

/// Sends all of `data` on `fd`; false when the peer has gone.
[[nodiscard]] bool sendAll(int fd, std::string_view data);

/// `data` as one chunk of chunked transfer encoding.
[[nodiscard]] std::string chunk(std::string_view data);

} // namespace fakeha
