// A WebSocket client (RFC 6455, text messages) over the client's own
// connections: the same proxy rules as Get (a CONNECT tunnel for ws:// too),
// the same TLS verification for wss://, and every read and write under the
// deadline its caller gives, so a peer that stalls, trickles or floods is cut
// as an HTTP exchange is. Messages are handed over in pieces as they arrive,
// never held whole. Beast's WebSocket code stays in websocket.cpp.
//
//   auto ws = httpclient::WebSocket::Connect("ws://ha.local:8123/api/websocket",
//                                            httpclient::Deadline::After(10 * ktime::kSecond));
//   if (!ws) return base::Fail(ws.error());
//   auto deadline = httpclient::Deadline::After(10 * ktime::kSecond);
//   (*ws)->Send(R"({"id":1,"type":"ping"})", deadline);
//   (*ws)->Receive([&](std::string_view piece) { return reader.Feed(piece); }, deadline);
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/httpclient/deadline.hpp"

namespace httpclient {

class WebSocket {
public:
  /// Opens `url` (ws:// or wss://) and makes the opening handshake, all
  /// before `deadline`. A server that answers the upgrade with anything but
  /// 101 fails with its status ("… refused the WebSocket upgrade: 403 Forbidden").
  [[nodiscard]] static base::Result<std::unique_ptr<WebSocket>> Connect(std::string_view url,
                                                                        Deadline deadline);
  ~WebSocket();
  WebSocket(const WebSocket &) = delete;
  WebSocket &operator=(const WebSocket &) = delete;

  /// Sends one text message.
  [[nodiscard]] base::Status Send(std::string_view text, Deadline deadline);

  /// Reads the next message, handing its bytes to `sink` in pieces as they
  /// arrive (pings are answered on the way). A message longer than
  /// `limit` bytes, the peer's close, a failure of `sink` or the deadline
  /// end it with an error.
  [[nodiscard]] base::Status Receive(const std::function<base::Status(std::string_view)> &sink,
                                     Deadline deadline, std::size_t limit = kMessageLimit);

  /// Closes politely (a close frame, then the connection), within `deadline`.
  void Close(Deadline deadline);

  /// The longest message Receive takes by default.
  static constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace httpclient
