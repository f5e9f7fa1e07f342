// The fake Home Assistant's wire helpers: see fake_wire.hpp.
#include "support/fake_wire.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <boost/json.hpp>

#include "platform/text/text.hpp"

namespace fakeha {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civilFromDays(std::int64_t z, std::int64_t &y, int &m, int &d) {
  // Moves day 0 to 0000-03-01, so that a year runs from March and the leap day falls on its last
  // day. For day 0 of 1970, z becomes 719468, era 4, yoe 369, doy 306 and mp 10, which gives
  // 1970-01-01.
  z += 719468;
  // C++ division rounds towards zero; the shift by 146096 rounds a negative z down instead, which
  // keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

} // namespace

std::string_view trim(std::string_view s) {
  // The result is a view into the caller's text, so it lives no longer than that text does.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

void appendDigits(std::string &out, std::int64_t value, int width) {
  // The digits are stored last first, then read backwards: 7 with width 2 is stored as "70" and
  // appended as "07". An int64 has at most 19 digits, but padding fills this buffer too, so width
  // must not exceed 24.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0)
    out += buf[--n];
}

void appendTime(std::string &out, std::int64_t unix, std::int32_t nanos) {
  // Rounds down before 1970 as well, so that secs stays within 0 to 86399: unix -1 gives day -1
  // and second 86399, that is 1969-12-31T23:59:59.
  std::int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
  std::int64_t secs = unix - days * 86400;
  std::int64_t y = 0;
  int m = 0, d = 0;
  civilFromDays(days, y, m, d);
  appendDigits(out, y, 4);
  out += '-';
  appendDigits(out, m, 2);
  out += '-';
  appendDigits(out, d, 2);
  out += 'T';
  appendDigits(out, secs / 3600, 2);
  out += ':';
  appendDigits(out, secs / 60 % 60, 2);
  out += ':';
  appendDigits(out, secs % 60, 2);
  // Nanoseconds are cut, not rounded: 999 adds no fraction, while 5000000 adds ".005000".
  if (std::int32_t micros = nanos / 1000; micros != 0) {
    out += '.';
    appendDigits(out, micros, 6);
  }
  out += "+00:00";
}

void appendJsonString(std::string &out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Where char is signed, the bytes of UTF-8 text beyond ASCII are negative and would pass for
    // control characters in the test below.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string defaultAttributes(std::string_view entity) {
  // The first match wins, so a name holding both words gets the energy attributes.
  if (entity.find("energy") != std::string_view::npos)
    return R"({"state_class":"total_increasing","unit_of_measurement":"kWh",)"
           R"("device_class":"energy","friendly_name":"Energy meter"})";
  if (entity.find("fossil") != std::string_view::npos)
    return R"({"state_class":"measurement","unit_of_measurement":"%",)"
           R"("attribution":"Data provided by Electricity Maps",)"
           R"("friendly_name":"Grid fossil fuel percentage"})";
  std::string out = R"({"friendly_name":)";
  appendJsonString(out, entity);
  out += '}';
  return out;
}

// The attributes as the recorder keeps them, and so as history rows carry
// them: without those it never records (an integration's attribution, for
// one), which GET /api/states still shows.
std::string recordedAttributes(std::string_view attributesJson) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(attributesJson, ec);
  // Text that is not a JSON object comes back unchanged.
  if (ec || !v.is_object())
    return std::string(attributesJson);
  for (const char *unrecorded : {"attribution", "restored", "supported_features"})
    v.as_object().erase(unrecorded);
  // The text is written anew, so spacing and key order may differ from the input even where the
  // values are the same.
  return boost::json::serialize(v);
}

// A row of minimal_response after its series' first: the state and the time
// of its last change, nothing else (not even last_updated).
void appendMinimalState(std::string &out, const State &s) {
  out += R"({"state":)";
  appendJsonString(out, s.state);
  out += R"(,"last_changed":")";
  appendTime(out, s.at.Unix(), s.at.Nanos());
  out += "\"}";
}

void appendState(std::string &out, std::string_view entity, std::string_view attributes,
                 const State &s) {
  out += R"({"entity_id":)";
  appendJsonString(out, entity);
  out += R"(,"state":)";
  appendJsonString(out, s.state);
  out += R"(,"attributes":)";
  // Goes in unescaped, so it must already be a complete JSON value, such as {}.
  out += attributes;
  std::string stamp;
  appendTime(stamp, s.at.Unix(), s.at.Nanos());
  out += R"(,"last_changed":")";
  out += stamp;
  out += R"(","last_updated":")";
  out += stamp;
  out += "\"}";
}

const char *reasonOf(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 503:
    return "Service Unavailable";
  default:
    return "Unknown";
  }
}

// Which compression the client accepts; deflate wins over gzip when both are
// listed, as Home Assistant chooses.
Coding chooseCoding(const RecordedRequest &req) {
  auto accept = req.Header("Accept-Encoding");
  if (!accept)
    return Coding::kIdentity;
  bool gzip = false, deflate = false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Cuts parameters before trimming: " gzip;q=0.8" counts as gzip, and the weight plays no part
    // in the choice.
    item = trim(item.substr(0, item.find(';')));
    if (text::EqualsIgnoreCase(item, "gzip"))
      gzip = true;
    else if (text::EqualsIgnoreCase(item, "deflate"))
      deflate = true;
  }
  return deflate ? Coding::kDeflate : gzip ? Coding::kGzip : Coding::kIdentity;
}

Compressor::Compressor(Coding coding) : active_(coding != Coding::kIdentity) {
  if (active_)
    deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, coding == Coding::kGzip ? 31 : 15, 8,
                 Z_DEFAULT_STRATEGY);
}

Compressor::~Compressor() {
  if (active_)
    deflateEnd(&z_);
}

std::string Compressor::Run(std::string_view in, bool finish) {
  // Identity passes the input through, and finish has no effect.
  if (!active_)
    return std::string(in);
  std::string out;
  z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  // A full buffer may mean more output is waiting, so the loop goes on; with finish it also runs
  // until the stream's end is written. Without finish, zlib may hold the input back and the result
  // can be empty.
  do {
    z_.next_out = reinterpret_cast<Bytef *>(buf);
    z_.avail_out = sizeof buf;
    rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
    out.append(buf, sizeof buf - z_.avail_out);
  } while (z_.avail_out == 0 || (finish && rc != Z_STREAM_END && rc != Z_STREAM_ERROR));
  return out;
}

// Needs a Compressor built for gzip or deflate, as there is no pass-through here. The first output
// of a fresh stream also carries the wrapper's header, so a piece meant for repeating must come
// from a later call.
std::string Compressor::Flushed(std::string_view in) {
  std::string out;
  z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  do {
    z_.next_out = reinterpret_cast<Bytef *>(buf);
    z_.avail_out = sizeof buf;
    deflate(&z_, Z_FULL_FLUSH);
    out.append(buf, sizeof buf - z_.avail_out);
  } while (z_.avail_out == 0);
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a closed
    // peer would raise SIGPIPE and by default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string chunk(std::string_view data) {
  char size[20];
  // The size is in hexadecimal: 26 bytes give "1a". Empty data gives "0\r\n\r\n", which ends a
  // chunked body, so an empty result from Run must not be sent this way mid-reply.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out += data;
  out += "\r\n";
  return out;
}

} // namespace fakeha
