// The WebSocket client: Beast's WebSocket stream (the handshake, framing,
// masking, control frames) over a ConnectionStream, which puts every read and
// write of it under the deadline of the call at hand. The only file that
// compiles Beast's WebSocket code.
#include "platform/httpclient/websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>
#include <utility>

#include "platform/httpclient/open.hpp"
#include "platform/httpclient/stream.hpp"
#include "platform/httpclient/url.hpp"

namespace httpclient {
namespace {

namespace websocket = boost::beast::websocket;
using boost::beast::error_code;

constexpr std::size_t kPiece = 16 * 1024;

// ws:// and wss:// as the http:// and https:// they upgrade from, so that
// the proxy and TLS rules are those of http and https.
base::Result<Target> targetOf(std::string_view url) {
  std::string asHTTP;
  if (url.starts_with("ws://"))
    asHTTP = "http://" + std::string(url.substr(5));
  else if (url.starts_with("wss://"))
    asHTTP = "https://" + std::string(url.substr(6));
  else
    return base::Fail("not a WebSocket URL: \"" + std::string(url) + "\"");
  return ParseTarget(asHTTP);
}

} // namespace

struct WebSocket::Impl {
  Impl(std::unique_ptr<Connection> connection, std::string shownURL)
      : ws(ConnectionStream(std::move(connection), io.get_executor())), url(std::move(shownURL)) {}

  // The error behind `ec`: the connection's own when it has one (a time-out
  // keeps errTimeout), else Beast's words.
  base::Error failure(const std::string &doing, const error_code &ec) {
    const auto &last = ws.next_layer().LastError();
    if (last && ec != websocket::error::closed) {
      base::Error e = *last;
      return e.Wrap("WebSocket \"" + url + "\": " + doing + ": " + e.message());
    }
    return base::Error("WebSocket \"" + url + "\": " + doing + ": " + ec.message());
  }

  boost::asio::io_context io; // never run: only synchronous calls are made
  // No permessage-deflate: Home Assistant does not offer it for our messages, and
  // leaving it out keeps its deflate code out of the binary.
  websocket::stream<ConnectionStream, false> ws;
  std::string url;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

base::Result<std::unique_ptr<WebSocket>> WebSocket::Connect(std::string_view url,
                                                            Deadline deadline) {
  auto target = targetOf(url);
  if (!target)
    return base::Fail(target.error());
  auto connection = OpenConnection(*target, true, deadline);
  if (!connection)
    return base::Fail(connection.error());
  auto impl = std::make_unique<Impl>(std::move(*connection), std::string(url));
  impl->ws.next_layer().SetDeadline(deadline);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type &req) {
    req.set(boost::beast::http::field::user_agent, "Kelvara");
  }));
  websocket::response_type response;
  error_code ec;
  impl->ws.handshake(response, target->hostHeader, target->requestTarget, ec);
  if (ec == websocket::error::upgrade_declined) {
    std::string status = std::to_string(response.result_int());
    if (!response.reason().empty())
      status += " " + std::string(response.reason());
    return base::Fail("WebSocket \"" + std::string(url) +
                      "\": the server refused the WebSocket upgrade: " + status);
  }
  if (ec)
    return base::Fail(impl->failure("handshake", ec));
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

base::Status WebSocket::Send(std::string_view text, Deadline deadline) {
  auto &ws = impl_->ws;
  ws.next_layer().SetDeadline(deadline);
  ws.text(true);
  error_code ec;
  ws.write(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec)
    return base::Fail(impl_->failure("send", ec));
  return {};
}

base::Status WebSocket::Receive(const std::function<base::Status(std::string_view)> &sink,
                                Deadline deadline, std::size_t limit) {
  auto &ws = impl_->ws;
  ws.next_layer().SetDeadline(deadline);
  ws.read_message_max(limit);
  char piece[kPiece];
  do {
    error_code ec;
    const std::size_t n = ws.read_some(boost::asio::buffer(piece, sizeof piece), ec);
    if (ec == websocket::error::message_too_big)
      return base::Fail("WebSocket \"" + impl_->url + "\": a message longer than " +
                        std::to_string(limit) + " bytes");
    if (ec)
      return base::Fail(impl_->failure("receive", ec));
    if (n > 0)
      if (auto s = sink(std::string_view(piece, n)); !s)
        return s;
  } while (!ws.is_message_done());
  return {};
}

void WebSocket::Close(Deadline deadline) {
  impl_->ws.next_layer().SetDeadline(deadline);
  error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec); // the connection goes either way
}

} // namespace httpclient
