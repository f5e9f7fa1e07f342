// The request context handed to handlers; see web.hpp.
#include "platform/web/web.hpp"

#include "platform/text/text.hpp"
#include "platform/web/form.hpp"
#include "platform/web/request.hpp"

namespace web {
namespace {

// Accepts the characters HTTP allows in a header name. A space, a colon, CR, LF and bytes above
// 0x7f are all refused, so a name that passes cannot end early or begin another line.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header values never carry bytes that could end the line or the header block.
std::string headerSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // A plain char may be signed, which would make UTF-8 bytes negative and drop them as control
    // characters. As unsigned they are 0x80 and up and are kept, while "a\r\nb" comes out as "ab".
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f)
      continue;
    out += c;
  }
  return out;
}

// "." or "..", also written with "%2e" as browsers read it.
bool dotSegment(std::string_view segment) {
  // Counts dots in either spelling: ".%2E" is two and so a dot segment, "..." is three and an
  // ordinary name. An empty segment counts zero and gives false, so plainPrefix tests for that
  // case itself.
  std::size_t dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
               (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

// A prefix as a proxy names it: an absolute path of plain characters, which
// can go into a link, a Location and a cookie's Path as it is.
bool plainPrefix(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return false;
  for (char c : path) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("-._~%/").find(c) != std::string_view::npos;
    if (!plain)
      return false;
  }
  // Segment by segment: none empty (a "//" could read as another host), "." or "..".
  std::string_view rest = path.substr(1);
  // The loop ends once nothing follows the last slash, so a single trailing "/" is accepted: "/a/"
  // passes, "/a//b" fails on its empty middle segment.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || dotSegment(segment))
      return false;
    if (slash == std::string_view::npos)
      break;
    rest = rest.substr(slash + 1);
  }
  return true;
}

} // namespace

// The first header of that name wins, and the view points into the request's own storage. An
// absent header and an empty one both give an empty view.
std::string_view detail::Request::Header(std::string_view name) const {
  for (const auto &[key, value] : headers)
    if (text::EqualsIgnoreCase(key, name))
      return value;
  return {};
}

// The three sources are kept apart so that FormValue can search them in a fixed order.
struct Context::Form {
  detail::Fields query;
  detail::Fields urlencoded;
  detail::Fields multipart;
};

Context::Context(const detail::Request &request) : request_(request) {}
Context::~Context() = default;

std::string_view Context::Method() const {
  return request_.method;
}
std::string_view Context::Path() const {
  return request_.path;
}

bool Context::FromTrustedProxy() const {
  return request_.fromTrustedProxy;
}

std::string_view Context::BasePath() const {
  // Any client can send this header, so it counts only when the connection came from the trusted
  // proxy.
  if (!request_.fromTrustedProxy)
    return {};
  std::string_view prefix = request_.Header("X-Ingress-Path");
  // Trailing slashes go first because LinkBase and CookiePath add exactly one back. "/app/"
  // becomes "/app", and a bare "/" becomes empty, which plainPrefix refuses, so it reads as no
  // prefix.
  while (!prefix.empty() && prefix.back() == '/')
    prefix.remove_suffix(1);
  return plainPrefix(prefix) ? prefix : std::string_view();
}

std::string Context::LinkBase() const {
  if (const std::string_view base = BasePath(); !base.empty())
    return std::string(base) + "/";
  // Each "/" after the first opens one more folder, as the browser sees it.
  std::string up;
  const std::string_view path = request_.path;
  // Starts at 1 to leave out the leading slash: "/a/b/c" has two more and gives "../../", while
  // "/a" gives an empty string.
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/')
      up += "../";
  return up;
}

std::string Context::CookiePath() const {
  const std::string_view base = BasePath();
  return base.empty() ? std::string() : std::string(base) + "/";
}

std::string_view Context::RemoteAddress() const {
  return request_.peer;
}

// Parses on the first call and keeps the result, so later lookups cost only a search. A body of
// another media type, or a multipart one without a boundary parameter, leaves its lists empty.
const Context::Form &Context::form() {
  if (form_)
    return *form_;
  form_ = std::make_unique<Form>();
  form_->query = detail::ParseURLEncoded(request_.query);
  const std::string_view contentType = request_.Header("Content-Type");
  const std::string media = detail::MediaType(contentType);
  if (media == "application/x-www-form-urlencoded") {
    form_->urlencoded = detail::ParseURLEncoded(request_.body);
  } else if (media == "multipart/form-data") {
    if (auto boundary = detail::HeaderParam(contentType, "boundary"))
      form_->multipart = detail::ParseMultipart(request_.body, *boundary);
  }
  return *form_;
}

std::string Context::FormValue(std::string_view name) {
  const Form &f = form();
  // The query comes before the body. An empty value does not end the search: with "?a=" and a body
  // "a=1" the result is "1". Only the first field of that name in each place is looked at, and the
  // caller cannot tell an absent field from an empty one.
  for (const detail::Fields *place : {&f.query, &f.urlencoded, &f.multipart})
    if (const std::string *value = detail::FirstValue(*place, name); value && !value->empty())
      return *value;
  return {};
}

std::string Context::Cookie(std::string_view name) const {
  // Walks the headers itself because Request::Header stops at the first match, and the cookie may
  // be in a later Cookie header.
  for (const auto &[key, value] : request_.headers)
    if (text::EqualsIgnoreCase(key, "Cookie"))
      if (auto found = detail::CookieValue(value, name))
        return std::string(*found);
  return {};
}

std::string Context::Header(std::string_view name) const {
  return std::string(request_.Header(name));
}

// A bad name drops the whole header without a report, while a bad value only loses its control
// bytes. Headers are appended, never replaced, so a name such as Set-Cookie can be given several
// times.
void Context::AddHeader(std::string_view name, std::string_view value) {
  if (name.empty())
    return;
  for (char c : name)
    if (!isTokenChar(c))
      return;
  headers_.emplace_back(std::string(name), headerSafe(value));
}

void Context::Html(std::string body) {
  status_ = 200;
  contentType_ = "text/html; charset=utf-8";
  body_ = std::move(body);
  // Each body setter clears the other kind of body, so the last call decides what is sent and an
  // earlier shared body cannot linger beside the new one.
  sharedBody_.reset();
}

void Context::Html(std::shared_ptr<const std::string> body) {
  status_ = 200;
  contentType_ = "text/html; charset=utf-8";
  body_.clear();
  // Shares ownership of the text instead of copying it, so one page can serve many responses.
  sharedBody_ = std::move(body);
}

void Context::Text(int status, std::string body) {
  status_ = status;
  contentType_ = "text/plain; charset=utf-8";
  body_ = std::move(body);
  sharedBody_.reset();
}

void Context::Send(int status, std::string_view contentType, std::string body) {
  status_ = status;
  contentType_ = contentType;
  body_ = std::move(body);
  sharedBody_.reset();
}

void Context::Redirect(int status, std::string location) {
  status_ = status;
  body_.clear();
  sharedBody_.reset();
  // A second redirect replaces the first, leaving a single Location. Other headers added before,
  // such as cookies, stay.
  std::erase_if(headers_,
                [](const auto &h) { return text::EqualsIgnoreCase(h.first, "Location"); });
  headers_.emplace_back("Location", headerSafe(location));
}

} // namespace web
