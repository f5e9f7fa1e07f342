// The HTTP server layer: an application with an ordered route table, static
// files, form values, cookies and fixed error responses, served over HTTP/1.1.
// It knows nothing of the pages it serves; handlers fill a Context and the
// layer sends the response once the handler has returned, so a handler that
// fails never leaks part of a page.
//
//   web::App app;
//   app.Static("/assets", "./templates/default/assets");
//   app.Handle({"GET", "HEAD"}, "/", [](web::Context &c) -> base::Status {
//     c.Html("<p>hello</p>");
//     return {};
//   });
//   base::Status served = app.Listen("8080"); // returns only when the listener fails
//
// Routing, in registration order: a request goes to the first route whose path
// matches (letter case ignored, one trailing slash ignored, the query plays no
// part) and that was registered for the request's method. Every route registered
// for GET also answers HEAD, with the GET response's status and headers and no
// body. Fixed answers, all "text/plain; charset=utf-8":
//   - no route for the path: 404 "Cannot <method> <path as received>";
//   - routes for the path, none for the method: 405 "Method Not Allowed" with an
//     Allow header listing the methods that have a route for the path;
//   - a method other than GET HEAD POST PUT DELETE CONNECT OPTIONS TRACE PATCH:
//     400 "Invalid http method";
//   - a handler's error: 500 with the error's text as the body;
//   - a body over 4,194,304 bytes: 413 "Request Entity Too Large";
//   - a request line and headers over 4096 bytes: 431 "Request Header Fields Too Large";
//   - a Transfer-Encoding other than a single "chunked", or a header line
//     continued by obs-fold: 400 "Bad Request";
//   - any other unreadable request: 400 "Bad Request".
// No Server header is sent.
//
// Connections are bounded as nginx bounds them (Timeouts): one kept alive with
// no new request is closed after 75 s, one whose request header has not
// arrived whole 60 s after its first byte is closed, and so is one whose body
// read or response write moves no byte for 60 s. When descriptors run out,
// connections that no request is being served on are closed to make room,
// idle ones first, then half-sent ones, the oldest first, so that new clients
// are still served.
//
// Threads: requests are read and written on a few I/O threads; a handler runs on
// the thread that read its request, and when every one of them has been inside
// a handler for 2 ms with none returning, the server starts another, so a
// handler that blocks for seconds holds up no other request. Handlers may therefore run
// concurrently with each other and must share state accordingly. Register every route before
// serving; the route table is read-only afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace web {

namespace detail {
struct Request;
class Server;
} // namespace detail

/// One request and the response that its handler builds. Handed to a handler by
/// reference and valid only during that call; used by one thread at a time.
class Context {
public:
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  ~Context();

  /// The request method exactly as received, e.g. "POST".
  [[nodiscard]] std::string_view Method() const;

  /// The request path as received (still percent-encoded), without the query.
  [[nodiscard]] std::string_view Path() const;

  /// Whether the request came from the reverse proxy named by App::TrustProxy.
  /// Only then are the headers that such a proxy adds believed.
  [[nodiscard]] bool FromTrustedProxy() const;

  /// The path prefix under which the client reaches this server, as the
  /// trusted proxy names it in "X-Ingress-Path" (e.g. "/api/hassio_ingress/abc"),
  /// without a trailing slash; "" at the root and whenever no trusted proxy
  /// names a prefix. A prefix that is not a plain absolute path (letters,
  /// digits, "-._~%" and "/" only; no "//", "." or ".." segment) is ignored.
  /// Never taken from Host or X-Forwarded-* headers.
  [[nodiscard]] std::string_view BasePath() const;

  /// What a link on this request's page puts before a path of the server
  /// ("admin", "assets/site.js") so that it works under any prefix:
  /// BasePath() + "/" when a prefix is named; otherwise the relative way back
  /// to the root, "" for "/" and "/admin", "../" for "/admin/" (which the
  /// router serves the same).
  [[nodiscard]] std::string LinkBase() const;

  /// The "Path" attribute for a cookie meant for the whole server:
  /// BasePath() + "/" when a prefix is named, else "" (leave Path out). The
  /// browser then scopes the cookie to the folder of the page that set it,
  /// which for a page one level below the root ("/admin", "/logout") is the
  /// root as the browser sees it: "/" when served directly, the prefix behind
  /// a proxy that strips one and names none.
  [[nodiscard]] std::string CookiePath() const;

  /// The IP address of the client's end of the connection, as text
  /// ("127.0.0.1"); "" when the system could not tell.
  [[nodiscard]] std::string_view RemoteAddress() const;

  /// The value of a form field: the first occurrence of `name` in the query
  /// string, then in an application/x-www-form-urlencoded body, then among the
  /// non-file fields of a multipart/form-data body; the first of these places
  /// where that first occurrence is non-empty gives the value. "" when the
  /// field is found nowhere or only empty. The body is parsed once, on first use.
  [[nodiscard]] std::string FormValue(std::string_view name);

  /// The value of the first cookie called `name` in the request's Cookie
  /// header(s), without surrounding blanks; "" when there is none.
  [[nodiscard]] std::string Cookie(std::string_view name) const;

  /// The value of the first request header called `name` (letter case ignored);
  /// "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;

  /// Appends a response header, e.g. a "Set-Cookie" line. Control bytes (CR, LF
  /// and the others below 0x20 except tab, and DEL) are removed from the value
  /// so that a value can never end the header or start another; a name that is
  /// not a valid header token is refused and the header dropped.
  void AddHeader(std::string_view name, std::string_view value);

  /// Answers 200 with "text/html; charset=utf-8" and `body`.
  void Html(std::string body);
  /// The same with a body that is shared, not copied: for a page kept between
  /// requests and sent to many at once. Must not be null.
  void Html(std::shared_ptr<const std::string> body);

  /// Answers `status` with "text/plain; charset=utf-8" and `body`.
  void Text(int status, std::string body);

  /// Answers `status` with `contentType` and `body`. The content type is kept
  /// as a view: a literal, or a string that lives as long as the program.
  void Send(int status, std::string_view contentType, std::string body);

  /// Answers `status` (a 3xx code) with a Location header and no body.
  void Redirect(int status, std::string location);

private:
  friend class detail::Server;
  struct Form;

  explicit Context(const detail::Request &request);
  const Form &form();

  const detail::Request &request_;
  std::unique_ptr<Form> form_; // parsed query and body, on first FormValue

  // The response, sent by the server once the handler has returned.
  int status_ = 200;
  std::string_view contentType_ = "text/plain; charset=utf-8"; // a literal (or Send's, as lasting)
  std::string body_;
  std::shared_ptr<const std::string> sharedBody_; // when set, the body instead of body_
  std::vector<std::pair<std::string, std::string>> headers_;
};

/// A request handler. An error it returns becomes a 500 response with the
/// error's text, and everything the handler put into the Context is dropped.
using Handler = std::function<base::Status(Context &)>;

/// How long a peer may hold a connection without getting anywhere.
struct Timeouts {
  std::chrono::milliseconds idle{75000};     ///< kept alive, no byte of a new request
  std::chrono::milliseconds header{60000};   ///< from a request's first byte to its whole header
  std::chrono::milliseconds progress{60000}; ///< a body read or a write without a byte moving
};

/// The web application: its route table and its listener. Not copyable.
class App {
public:
  App();
  ~App(); ///< Stops serving and waits for every server thread, handlers included.
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  /// Serves the files below `folder` for GET and HEAD of `prefix` and every path
  /// below it, as the next route. The file's extension gives the content type;
  /// Last-Modified is sent and If-Modified-Since answered with 304; a Range
  /// header is ignored; no Cache-Control is sent. Text files (CSS, JavaScript,
  /// SVG, JSON…) are compressed once when read and sent with
  /// "Content-Encoding: gzip" to clients that accept gzip, as they are to the
  /// others, with "Vary: Accept-Encoding" either way. A
  /// folder is answered by its "index.html". A missing file, or a folder without
  /// "index.html", passes the request on to the later routes. Nothing outside
  /// `folder` is ever served: ".." segments, encoded slashes, backslashes and
  /// NUL bytes are refused, and symbolic links that lead outside are not
  /// followed. Files are kept in memory until 10 seconds pass without a request
  /// for them, so a changed file may be served in its earlier form until then.
  void Static(std::string prefix, std::string folder);

  /// Adds the route `path` for `methods` (GET implies HEAD).
  void Handle(std::initializer_list<std::string_view> methods, std::string path, Handler handler);
  void Handle(const std::vector<std::string> &methods, std::string path, Handler handler);
  /// Adds the route `path` and every path below it ("/history/2026" below
  /// "/history"); the handler reads Context::Path().
  void HandleBelow(std::initializer_list<std::string_view> methods, std::string path,
                   Handler handler);

  /// Binds TCP over IPv4 on all local addresses ("0.0.0.0:" + port) and serves
  /// until the listener fails; returns that failure. A port that is not a
  /// decimal number from 0 to 65535, or that cannot be bound, fails at once.
  [[nodiscard]] base::Status Listen(std::string port);

  /// Binds `host`:`port` (IPv4 dotted quad) without serving yet and returns the
  /// bound port, so that port "0" lets the system pick a free one.
  [[nodiscard]] base::Result<std::uint16_t> Bind(std::string port, std::string host = "0.0.0.0");

  /// Serves on the bound listener until it fails (returns the failure) or Stop()
  /// is called (returns success).
  [[nodiscard]] base::Status Serve();

  /// Makes Serve() return; callable from any thread, also from a handler.
  /// Connections still open are closed when the App is destroyed.
  void Stop();

  /// A clean stop: the listener is closed at once, connections between
  /// requests are closed, requests in flight are answered (with "Connection:
  /// close") and their connections closed; returns once none is left or
  /// `grace` has passed, and Serve() returns too. Callable from any thread
  /// but not from a handler; before Serve(), Serve() then returns at once.
  void Shutdown(std::chrono::milliseconds grace);

  /// The responses sent so far, by status class: [0] counts 1xx, [4] 5xx.
  /// Interim 100 Continue answers are not counted. Callable from any thread.
  [[nodiscard]] std::array<std::uint64_t, 5> ResponsesByClass() const;

  /// Replaces the connection limits; call before Serve().
  void SetTimeouts(const Timeouts &timeouts);

  /// Names the reverse proxy (an IPv4 address) whose "X-Ingress-Path" and
  /// other headers the handlers may believe (Context::FromTrustedProxy); by
  /// default none is. With `only`, every other peer is answered 403
  /// "Forbidden" before routing, except 127.0.0.1 (the machine's own health
  /// check). Call before Serve(); fails on an address that does not parse.
  [[nodiscard]] base::Status TrustProxy(std::string address, bool only = false);

private:
  std::unique_ptr<detail::Server> server_;
};

} // namespace web
